/* Watches the screen of an X display (DISPLAY) and prints, as milliseconds of
 * the realtime clock, when the UI's page is first painted and when its centred
 * white card (the unlock screen's card) is first painted:
 *   page <ms>   a sample of the window's content area shows the page background #f6f7f9
 *   card <ms>   the card's white left of the centre, with the page background beside and above it
 * Polls every 10 ms; exits after "card" or after the timeout (seconds, argv[1]).
 * Build: cc -O2 -o paint_probe paint_probe.c -lX11 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static unsigned long pixel(XImage* img, int x, int y) { return XGetPixel(img, x, y) & 0xffffff; }

int main(int argc, char** argv) {
    const double timeout = argc > 1 ? atof(argv[1]) : 60;
    Display* d = XOpenDisplay(NULL);
    if (!d) return 2;
    const Window root = DefaultRootWindow(d);
    const int w = 960, h = 720; /* the region both windows cover from the top-left corner */
    const unsigned long page_bg = 0xf6f7f9, white = 0xffffff;
    const long long end = now_ms() + (long long)(timeout * 1000);
    int page = 0;
    setvbuf(stdout, NULL, _IOLBF, 0);
    while (now_ms() < end) {
        XImage* img = XGetImage(d, root, 0, 0, w, h, AllPlanes, ZPixmap);
        if (img) {
            const long long t = now_ms();
            if (!page) {
                for (int y = 60; y < h && !page; y += 40)
                    for (int x = 20; x < w && !page; x += 40)
                        if (pixel(img, x, y) == page_bg) page = 1;
                if (page) printf("page %lld\n", t);
            }
            if (page && pixel(img, 300, 360) == white && pixel(img, 200, 360) == page_bg &&
                pixel(img, w / 2, 100) == page_bg) {
                printf("card %lld\n", t);
                XDestroyImage(img);
                return 0;
            }
            XDestroyImage(img);
        }
        struct timespec pause = {0, 10 * 1000000};
        nanosleep(&pause, NULL);
    }
    return page ? 0 : 1;
}
