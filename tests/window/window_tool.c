/* window_tool: what the window tests need from the X server, without the server
 * grab that ImageMagick's import holds while it copies the screen (a grab stops
 * every other client's drawing, which is what the tests measure).
 *   window_tool close WINDOW_ID
 *       asks the window to close the way a window manager's close button does,
 *       with a WM_DELETE_WINDOW client message, so the program shuts down by
 *       itself (xdotool windowclose destroys the window instead, and wmctrl
 *       needs a window manager)
 *   window_tool find WINDOW_ID RRGGBB X Y WIDTH HEIGHT
 *       prints the centre "x y" (window coordinates) of the pixels of colour
 *       RRGGBB inside that rectangle of the window; exit 1 when there are none
 * Exit 2 on usage or display errors. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int close_window(Display* display, Window window)
{
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return sent ? 0 : 2;
}

/* The low bit of a channel mask, to shift the channel down to 0..255. */
static int shift_of(unsigned long mask)
{
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        shift++;
    }
    return shift;
}

static int find_colour(Display* display, Window window, unsigned long colour, int x, int y, int width, int height)
{
    XImage* image = XGetImage(display, window, x, y, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    if (!image) {
        fprintf(stderr, "window_tool: cannot read the window's pixels\n");
        return 2;
    }
    int red_shift = shift_of(image->red_mask), green_shift = shift_of(image->green_mask),
        blue_shift = shift_of(image->blue_mask);
    long long sum_x = 0, sum_y = 0, count = 0;
    for (int row = 0; row < height; row++) {
        for (int column = 0; column < width; column++) {
            unsigned long pixel = XGetPixel(image, column, row);
            unsigned long rgb = (((pixel & image->red_mask) >> red_shift) & 0xff) << 16 |
                                (((pixel & image->green_mask) >> green_shift) & 0xff) << 8 |
                                (((pixel & image->blue_mask) >> blue_shift) & 0xff);
            if (rgb == colour) {
                sum_x += column;
                sum_y += row;
                count++;
            }
        }
    }
    XDestroyImage(image);
    if (count == 0) return 1;
    printf("%lld %lld\n", x + sum_x / count, y + sum_y / count);
    return 0;
}

int main(int argc, char** argv)
{
    int closing = argc == 3 && strcmp(argv[1], "close") == 0;
    int finding = argc == 8 && strcmp(argv[1], "find") == 0;
    if (!closing && !finding) {
        fprintf(stderr, "usage: window_tool close WINDOW_ID | find WINDOW_ID RRGGBB X Y WIDTH HEIGHT\n");
        return 2;
    }
    Window window = (Window)strtoul(argv[2], NULL, 0);
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "window_tool: cannot open the display\n");
        return 2;
    }
    int result = closing ? close_window(display, window)
                         : find_colour(display, window, strtoul(argv[3], NULL, 16), atoi(argv[4]), atoi(argv[5]),
                                       atoi(argv[6]), atoi(argv[7]));
    XCloseDisplay(display);
    return result;
}
