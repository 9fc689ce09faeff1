// Loaded into xdg-desktop-portal-wlr by the Wayland tests only. On a machine without a GPU the
// compositor renders in software and its screen copies offer shared memory only; this portal
// backend then refuses to start a cast because no DMA-BUF format was announced, although it
// falls back to shared memory when none can be allocated. The shim announces the shared-memory
// format as a DMA-BUF format too, so the backend starts and PipeWire negotiates shared memory.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>
#include <wayland-client-core.h>

typedef void (*callback)(void);
struct frame_listener {
    void (*buffer)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
    callback flags, ready, failed, damage;
    void (*linux_dmabuf)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
    callback buffer_done;
};

static const struct frame_listener* theirs;
static struct frame_listener ours;

static void on_buffer(void* data, struct wl_proxy* frame, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
    theirs->buffer(data, frame, format, w, h, stride);
    // wl_shm names its first two formats 0 and 1; the rest are DRM fourcc codes already.
    const uint32_t drm = format == 0 ? 0x34325241u : format == 1 ? 0x34325258u : format;
    if (wl_proxy_get_version(frame) >= 3) theirs->linux_dmabuf(data, frame, drm, w, h);
}

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
    static int (*real)(struct wl_proxy*, void (**)(void), void*);
    if (!real) real = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        theirs = (const struct frame_listener*)implementation;
        ours = *theirs;
        ours.buffer = on_buffer;
        return real(proxy, (void (**)(void))&ours, data);
    }
    return real(proxy, implementation, data);
}
