// The audio probe: starts Allegro and its audio as the piano does, in the
// environment it is run in, and writes nothing of its own. Its stderr then
// holds only what the system's audio libraries say there. Exit status: 0
// when al_install_audio succeeded, 1 when it failed, 2 when al_install_system
// failed before it.
#include <allegro5/allegro.h>
#include <allegro5/allegro_audio.h>

int main()
{
    if (!al_install_system(ALLEGRO_VERSION_INT, nullptr))
        return 2;
    const int ret = al_install_audio() ? 0 : 1;
    al_uninstall_system();
    return ret;
}
