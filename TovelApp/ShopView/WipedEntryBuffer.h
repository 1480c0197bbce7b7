#pragma once

#include <string_view>

#include <gtk/gtk.h>
#include <gtkmm/editable.h>
#include <gtkmm/passwordentry.h>

namespace tovel {

// A GtkEntryBuffer for password fields whose storage is overwritten whenever text
// leaves it (a deletion, a move to larger storage) and before it is released, so a
// typed password never goes back to the allocator readable. GTK's own password buffer
// leaves the bytes a deletion moved past the end, and its fallback when memory cannot
// be locked is plain memory.
GtkEntryBuffer* wipedEntryBufferNew();

// Gives the field a wiped buffer of its own; call before anything is typed.
void useWipedBuffer(Gtk::PasswordEntry& field);

// The field's text in the field's own buffer, without a copy (a Glib::ustring from
// get_text() would be freed without being overwritten). Valid until the text changes.
std::string_view typedText(Gtk::Editable& field);

}  // namespace tovel
