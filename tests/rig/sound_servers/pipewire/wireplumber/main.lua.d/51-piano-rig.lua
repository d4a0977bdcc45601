-- WirePlumber 0.4 (Debian 12) as Debian configures it, less what reaches
-- beyond the private folder: no sound cards or cameras, and nothing that
-- wants a session bus (the portal ends without one). WirePlumber 0.5 reads
-- wireplumber.conf.d instead, and ignores this.
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
