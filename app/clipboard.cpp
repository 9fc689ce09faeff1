/*
 * Puts a file on the clipboard and leaves GTK to ask for it later in one of several formats. The
 * file's URI is handed to the clipboard, which passes it back to serve for each request and to
 * release once the data is replaced.
 */
#include "app/clipboard.h"

#include <gtk/gtk.h>

#include <string>

namespace pellumo {
namespace {

// The third field of each target entry below; both text targets share kText, so serve answers them
// the same way.
enum Target : guint { kUriList, kGnomeCopied, kText };

void serve(GtkClipboard*, GtkSelectionData* data, guint target, gpointer uri_data) {
    const std::string& uri = *static_cast<std::string*>(uri_data);
    std::string text;
    if (target == kUriList) {
        text = uri + "\r\n";  // lines end with CR LF in a URI list
    } else if (target == kGnomeCopied) {
        text = "copy\n" + uri;
    } else {
        // Plain text gets the local path; a URI with no local path falls back to the URI itself.
        g_autofree char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        gtk_selection_data_set_text(data, path ? path : uri.c_str(), -1);
        return;
    }
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(text.data()),
                           gint(text.size()));
}

void release(GtkClipboard*, gpointer uri_data) { delete static_cast<std::string*>(uri_data); }

}  // namespace

void copy_file_to_clipboard(const std::filesystem::path& file) {
    // Made absolute first, because g_filename_to_uri turns down a relative path and returns null.
    g_autofree char* uri = g_filename_to_uri(std::filesystem::absolute(file).c_str(), nullptr, nullptr);
    if (!uri) return;
    static const GtkTargetEntry targets[] = {
        {const_cast<char*>("text/uri-list"), 0, kUriList},
        {const_cast<char*>("x-special/gnome-copied-files"), 0, kGnomeCopied},
        {const_cast<char*>("UTF8_STRING"), 0, kText},
        {const_cast<char*>("text/plain;charset=utf-8"), 0, kText},
    };
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The new string belongs to the clipboard from here on; release deletes it when another owner
    // takes the clipboard.
    gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), serve, release, new std::string(uri));
    // A clipboard manager may keep it after the program ends.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
}

}  // namespace pellumo
