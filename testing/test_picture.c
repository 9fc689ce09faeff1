// A Wayland client for the tests: a fullscreen window showing a known picture, four solid
// quadrants. A line "next" on standard input shows the second picture; "shown N" on standard
// output says when a picture was handed to the compositor. A line "animate" makes every frame of
// the output a new picture instead, of moving coloured bands, for the benchmark.
#define _GNU_SOURCE
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

// Bound in on_global; main checks all three before creating anything.
static struct wl_compositor* compositor;
static struct wl_shm* shm;
static struct xdg_wm_base* wm_base;
static struct wl_surface* surface;
// width and height stay 0 until a toplevel configure brings a positive size, and draw() then uses
// 640x480. configured keeps standard-input commands from drawing before the first configure has
// been acknowledged.
static int width = 0, height = 0, picture = 0, configured = 0, animating = 0;
// Counts frame callbacks since animation began; each step moves the bands 16 pixels.
static uint32_t phase = 0;

// Top-left, top-right, bottom-left, bottom-right, as 0xRRGGBB.
static const uint32_t pictures[2][4] = {
    {0xff0000, 0x00ff00, 0x0000ff, 0xffffff},
    {0xffffff, 0xff0000, 0x00ff00, 0x0000ff},
};

// Each draw() makes a new buffer, so a buffer is destroyed as soon as the compositor releases it
// and is never reused.
static void on_release(void* data, struct wl_buffer* buffer) {
    (void)data;
    wl_buffer_destroy(buffer);
}
static const struct wl_buffer_listener buffer_listener = {on_release};

static void draw(void);
// The callback fires once and is destroyed here. Drawing again requests the next one, so animation
// follows the compositor's frame pace.
static void on_frame(void* data, struct wl_callback* callback, uint32_t time) {
    (void)data, (void)time;
    wl_callback_destroy(callback);
    ++phase;
    draw();
}
static const struct wl_callback_listener frame_listener = {on_frame};

static void draw(void) {
    // Example: before any size arrives, 640x480 gives a stride of 2560 and a size of 1228800
    // bytes.
    const int w = width > 0 ? width : 640, h = height > 0 ? height : 480, stride = w * 4, size = stride * h;
    int fd = memfd_create("pellumo-test-picture", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) < 0) exit(1);
    uint32_t* pixels = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (pixels == MAP_FAILED) exit(1);
    // Each pixel gets a band number: x shifted by phase*16, split into 64-pixel columns, plus the
    // 64-pixel row. The number times the constant, masked to 24 bits, is the colour, so band 1 is
    // 0x3779b1. In the still picture, the index (y >= h/2)*2 + (x >= w/2) follows the quadrant
    // order of the pictures table.
    if (animating)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pixels[y * w + x] = (((uint32_t)(x + (int)phase * 16) / 64 + (uint32_t)y / 64) * 2654435761u) & 0xffffff;
    else
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) pixels[y * w + x] = pictures[picture][(y >= h / 2) * 2 + (x >= w / 2)];
    // The pixels stay in the memfd because the mapping is shared.
    munmap(pixels, size);
    struct wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
    struct wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_buffer_add_listener(buffer, &buffer_listener, NULL);
    // Requested before the commit so that the callback belongs to this frame.
    if (animating) wl_callback_add_listener(wl_surface_frame(surface), &frame_listener, NULL);
    wl_surface_attach(surface, buffer, 0, 0);
    wl_surface_damage(surface, 0, 0, w, h);
    wl_surface_commit(surface);
    // "shown 0" or "shown 1" is printed for each still picture, and "shown 2" only for the first
    // animated frame.
    if (!animating || phase == 0) {
        printf("shown %d\n", animating ? 2 : picture);
        fflush(stdout);
    }
}

static void on_ping(void* data, struct xdg_wm_base* base, uint32_t serial) {
    (void)data;
    xdg_wm_base_pong(base, serial);
}
static const struct xdg_wm_base_listener wm_base_listener = {on_ping};

// The first configure must be acknowledged before a buffer is attached. The toplevel configure
// with the size comes just before this, so the redraw uses it.
static void on_surface_configure(void* data, struct xdg_surface* xs, uint32_t serial) {
    (void)data;
    xdg_surface_ack_configure(xs, serial);
    configured = 1;
    draw();
}
static const struct xdg_surface_listener surface_listener = {on_surface_configure};

static void on_toplevel_configure(void* data, struct xdg_toplevel* t, int32_t w, int32_t h, struct wl_array* states) {
    (void)data, (void)t, (void)states;
    // A size of 0 lets the client choose, so the last size or the fallback is kept.
    if (w > 0 && h > 0) width = w, height = h;
}
static void on_toplevel_close(void* data, struct xdg_toplevel* t) { (void)data, (void)t; exit(0); }
static const struct xdg_toplevel_listener toplevel_listener = {.configure = on_toplevel_configure, .close = on_toplevel_close};

static void on_global(void* data, struct wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
    (void)data, (void)version;
    if (!strcmp(iface, wl_compositor_interface.name)) compositor = wl_registry_bind(r, name, &wl_compositor_interface, 4);
    else if (!strcmp(iface, wl_shm_interface.name)) shm = wl_registry_bind(r, name, &wl_shm_interface, 1);
    else if (!strcmp(iface, xdg_wm_base_interface.name)) wm_base = wl_registry_bind(r, name, &xdg_wm_base_interface, 1);
}
static void on_global_remove(void* data, struct wl_registry* r, uint32_t name) { (void)data, (void)r, (void)name; }
static const struct wl_registry_listener registry_listener = {on_global, on_global_remove};

int main(void) {
    struct wl_display* display = wl_display_connect(NULL);
    if (!display) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    // One roundtrip delivers every global announced at connection, so the check below is complete.
    wl_display_roundtrip(display);
    if (!compositor || !shm || !wm_base) {
        fprintf(stderr, "the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(wm_base, &wm_base_listener, NULL);
    surface = wl_compositor_create_surface(compositor);
    struct xdg_surface* xs = xdg_wm_base_get_xdg_surface(wm_base, surface);
    xdg_surface_add_listener(xs, &surface_listener, NULL);
    struct xdg_toplevel* toplevel = xdg_surface_get_toplevel(xs);
    xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
    xdg_toplevel_set_app_id(toplevel, "pellumo-test-picture");
    xdg_toplevel_set_fullscreen(toplevel, NULL);
    // A commit with no buffer asks for the first configure; drawing starts in
    // on_surface_configure.
    wl_surface_commit(surface);

    char line[64];
    size_t used = 0;
    for (;;) {
        // Queued requests are sent before blocking, or the compositor would not see them until the
        // next event.
        wl_display_flush(display);
        struct pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) return 1;
        if (fds[0].revents & POLLIN) {
            if (wl_display_dispatch(display) < 0) return 1;
        } else if (fds[0].revents & (POLLERR | POLLHUP)) {
            return 1;
        }
        // POLLHUP is included so a closed standard input reads 0 bytes and ends the client with
        // status 0.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
            if (n <= 0) return 0;
            used += (size_t)n;
            line[used] = 0;
            char* end;
            // One read may hold several lines or part of one; a partial line stays in the buffer
            // for the next read.
            while ((end = strchr(line, '\n'))) {
                *end = 0;
                if (!strcmp(line, "next") && configured) {
                    picture = 1;
                    draw();
                } else if (!strcmp(line, "animate") && configured && !animating) {
                    animating = 1;
                    draw();
                }
                // Example: "next\nnext\n" with used 10 has end at 4, so 6 bytes ("next\n" and the
                // terminator) move to the front and used becomes 5.
                memmove(line, end + 1, used - (size_t)(end + 1 - line) + 1);
                used -= (size_t)(end + 1 - line);
            }
        }
    }
}
