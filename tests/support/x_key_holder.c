/* A second X client for the hotkey tests: grabs one key on the root window
 * in the four lock variants, prints "held" once the server accepted the
 * grabs, then keeps them until it is killed.
 *   x_key_holder KEYSYM MASK   (MASK: X core modifier bits, e.g. 12) */
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int g_failed = 0;

static int OnError(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  g_failed = 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: x_key_holder KEYSYM MASK\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(NULL);
  if (!display) {
    fputs("x_key_holder: no display\n", stderr);
    return 1;
  }
  const KeySym keysym = XStringToKeysym(argv[1]);
  const KeyCode code = keysym ? XKeysymToKeycode(display, keysym) : 0;
  if (!code) {
    fprintf(stderr, "x_key_holder: no key %s\n", argv[1]);
    return 1;
  }
  const unsigned mask = (unsigned)strtoul(argv[2], NULL, 10);
  XSetErrorHandler(OnError);
  const unsigned locks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
  for (int i = 0; i < 4; ++i)
    XGrabKey(display, code, mask | locks[i], DefaultRootWindow(display), True, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
  if (g_failed) {
    fputs("x_key_holder: grab refused\n", stderr);
    return 1;
  }
  puts("held");
  fflush(stdout);
  for (;;) pause();
}
