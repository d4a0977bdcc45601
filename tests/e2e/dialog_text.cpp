// A Windows tool of the rig's, run under Wine beside the Windows piano: the
// text of a dialog as its user reads it, which X does not hold (Wine draws
// it). dialog_text TITLE writes the text of the message box titled TITLE
// (a dialog of class #32770; its text is the static control 0xFFFF) and
// ends with status 0; with no such dialog shown, it writes nothing and ends
// with status 1. It looks once: the rig waits.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const HWND box = FindWindowA("#32770", argv[1]);
    if (!box || !IsWindowVisible(box))
        return 1;
    char text[1024] = "";
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    std::fputs(text, stdout);
    return 0;
}
