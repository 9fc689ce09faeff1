/*
 * Runs callbacks on GLib's default main context, either repeatedly at a period or once when idle.
 * Each callback lives on the heap, owned by its source, and drop frees it when GLib destroys that
 * source.
 */
#include "app/ui/gtk_loop.h"

#include <glib.h>

namespace pellumo::ui {

namespace {

using Callback = std::function<void()>;

void drop(gpointer data) { delete static_cast<Callback*>(data); }

gboolean run_tick(gpointer data) {
    (*static_cast<Callback*>(data))();
    return G_SOURCE_CONTINUE;
}

gboolean run_once(gpointer data) {
    (*static_cast<Callback*>(data))();
    return G_SOURCE_REMOVE;
}

}  // namespace

std::shared_ptr<void> GtkLoop::every(std::chrono::milliseconds period, std::function<void()> tick) {
    const guint source = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(period.count()), &run_tick,
                                            new Callback(std::move(tick)), &drop);
    // The handle holds no object; its deleter removes the timeout, so releasing its last copy
    // stops the ticks and frees the callback.
    return std::shared_ptr<void>(nullptr, [source](void*) { g_source_remove(source); });
}

void GtkLoop::post(std::function<void()> f) {
    // Safe from any thread: the source is attached to the default context under its lock.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &run_once, new Callback(std::move(f)), &drop);
}

}  // namespace pellumo::ui
