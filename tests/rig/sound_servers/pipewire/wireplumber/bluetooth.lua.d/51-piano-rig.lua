-- WirePlumber 0.4: no Bluetooth devices (see main.lua.d).
bluez_monitor.enabled = false
