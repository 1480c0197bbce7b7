/*
 * Registers a GObject subclass of GtkEntryBuffer that keeps the text in one heap block it
 * allocates, wipes and frees itself. GTK passes positions in characters while the block is edited
 * in bytes, so each edit walks the UTF-8 text for its offsets and updates both counts together. An
 * insertion changes the block first and then emits its signal; a deletion only emits, and the
 * signal's default handler, deletedText, changes the block. useWipedBuffer puts such a buffer into
 * a field, and typedText reads the text back in place.
 */
#include "TovelApp/ShopView/WipedEntryBuffer.h"

#include <cstring>

#include <openssl/crypto.h>

namespace tovel {
namespace {

constexpr std::size_t initialCapacity = 16;

struct TovelWipedEntryBuffer {
  // Must stay the first member: GObject casts between the instance and its parent by address.
  GtkEntryBuffer parent;
  // new[] rather than g_malloc: the storage is released only after being wiped here.
  char* text;
  std::size_t capacity;
  // Length of the text without its terminator, so an allocated block needs capacity of at least
  // bytes + 1.
  std::size_t bytes;
  guint characters;
};

struct TovelWipedEntryBufferClass {
  GtkEntryBufferClass parent;
};

G_DEFINE_TYPE(TovelWipedEntryBuffer, tovel_wiped_entry_buffer, GTK_TYPE_ENTRY_BUFFER)

TovelWipedEntryBuffer* self(GtkEntryBuffer* buffer) {
  return G_TYPE_CHECK_INSTANCE_CAST(buffer, tovel_wiped_entry_buffer_get_type(), TovelWipedEntryBuffer);
}

// Wipes the whole capacity, not just the current text. The two counts are left alone because
// insertText calls this in mid-growth and still needs them.
void release(TovelWipedEntryBuffer* buffer) {
  if (buffer->text == nullptr) return;
  OPENSSL_cleanse(buffer->text, buffer->capacity);
  delete[] buffer->text;
  buffer->text = nullptr;
  buffer->capacity = 0;
}

// Before the first insertion there is no block, so an empty literal stands in and callers get a
// valid string.
const char* getText(GtkEntryBuffer* buffer, gsize* bytes) {
  auto* wiped = self(buffer);
  if (bytes != nullptr) *bytes = wiped->bytes;
  return wiped->text != nullptr ? wiped->text : "";
}

guint getLength(GtkEntryBuffer* buffer) { return self(buffer)->characters; }

guint insertText(GtkEntryBuffer* buffer, guint position, const char* characters, guint count) {
  auto* wiped = self(buffer);
  std::size_t added = static_cast<std::size_t>(g_utf8_offset_to_pointer(characters, count) - characters);
  // The + 1 is the terminator. With room for 4 more bytes and three 3-byte characters to insert,
  // the search back from offset 5 finds the character starting at 3, so added becomes 3 and count
  // 1.
  if (wiped->bytes + added + 1 > GTK_ENTRY_BUFFER_MAX_SIZE) {
    // As GTK's buffers do: what does not fit is left out, on a character boundary.
    const std::size_t room = GTK_ENTRY_BUFFER_MAX_SIZE - wiped->bytes - 1;
    added = static_cast<std::size_t>(g_utf8_find_prev_char(characters, characters + room + 1) - characters);
    count = static_cast<guint>(g_utf8_strlen(characters, static_cast<gssize>(added)));
  }
  if (wiped->bytes + added + 1 > wiped->capacity) {
    std::size_t capacity = wiped->capacity == 0 ? initialCapacity : wiped->capacity;
    while (wiped->bytes + added + 1 > capacity) capacity *= 2;
    // A fresh block instead of realloc, which could free the old one unwiped. Capacity doubles
    // from 16, so a first insertion of 20 bytes needs 21 and gets 32. The old text is copied with
    // its terminator before release wipes it.
    auto* larger = new char[capacity]();
    if (wiped->text != nullptr) std::memcpy(larger, wiped->text, wiped->bytes + 1);
    release(wiped);
    wiped->text = larger;
    wiped->capacity = capacity;
  }
  const auto at = static_cast<std::size_t>(g_utf8_offset_to_pointer(wiped->text, position) - wiped->text);
  // Opens the gap without moving the terminator, which is written again once bytes has grown.
  std::memmove(wiped->text + at + added, wiped->text + at, wiped->bytes - at);
  std::memcpy(wiped->text + at, characters, added);
  wiped->bytes += added;
  wiped->characters += count;
  wiped->text[wiped->bytes] = '\0';
  // Emitted last, so handlers see the finished text, with the count that really went in.
  gtk_entry_buffer_emit_inserted_text(buffer, position, characters, count);
  return count;
}

// Runs as the default handler of the deleted-text signal, after ordinary handlers, which can
// therefore still read the text about to go. Deleting 2 characters at 1 from "abcdef" moves "def"
// and its terminator to offset 1, then wipes the 2 bytes from offset 5.
void deletedText(GtkEntryBuffer* buffer, guint position, guint count) {
  auto* wiped = self(buffer);
  const auto start = static_cast<std::size_t>(g_utf8_offset_to_pointer(wiped->text, position) - wiped->text);
  const auto end = static_cast<std::size_t>(g_utf8_offset_to_pointer(wiped->text, position + count) - wiped->text);
  std::memmove(wiped->text + start, wiped->text + end, wiped->bytes + 1 - end);
  // The move leaves the last bytes of the old text behind the new end.
  OPENSSL_cleanse(wiped->text + wiped->bytes + 1 - (end - start), end - start);
  wiped->bytes -= end - start;
  wiped->characters -= count;
  // This handler replaces the parent's, so it has to send the property notifications itself.
  g_object_notify(G_OBJECT(buffer), "text");
  g_object_notify(G_OBJECT(buffer), "length");
}

guint deleteText(GtkEntryBuffer* buffer, guint position, guint count) {
  const guint length = self(buffer)->characters;
  if (position > length) position = length;
  // Compared by subtraction because position + count could wrap. With length 5, position 2 and
  // count 10, count becomes 3.
  if (count > length - position) count = length - position;
  if (count > 0) gtk_entry_buffer_emit_deleted_text(buffer, position, count);
  return count;
}

void finalize(GObject* object) {
  release(self(GTK_ENTRY_BUFFER(object)));
  // The parent's finalize must come last, since it ends the life of the instance.
  G_OBJECT_CLASS(tovel_wiped_entry_buffer_parent_class)->finalize(object);
}

// G_DEFINE_TYPE's two hooks.
void tovel_wiped_entry_buffer_class_init(TovelWipedEntryBufferClass* type) {
  G_OBJECT_CLASS(type)->finalize = finalize;
  auto* buffer = GTK_ENTRY_BUFFER_CLASS(type);
  buffer->get_text = getText;
  buffer->get_length = getLength;
  buffer->insert_text = insertText;
  buffer->delete_text = deleteText;
  buffer->deleted_text = deletedText;
}

void tovel_wiped_entry_buffer_init(TovelWipedEntryBuffer* buffer) {
  buffer->text = nullptr;
  buffer->capacity = 0;
  buffer->bytes = 0;
  buffer->characters = 0;
}

}  // namespace

GtkEntryBuffer* wipedEntryBufferNew() {
  return GTK_ENTRY_BUFFER(g_object_new(tovel_wiped_entry_buffer_get_type(), nullptr));
}

void useWipedBuffer(Gtk::PasswordEntry& field) {
  // The password entry edits through a GtkText, whose buffer holds the text.
  GtkEditable* const text = gtk_editable_get_delegate(GTK_EDITABLE(field.gobj()));
  g_return_if_fail(GTK_IS_TEXT(text));
  GtkEntryBuffer* const buffer = wipedEntryBufferNew();
  gtk_text_set_buffer(GTK_TEXT(text), buffer);
  // The text widget holds its own reference, so dropping this one leaves the field as the buffer's
  // owner.
  g_object_unref(buffer);
}

std::string_view typedText(Gtk::Editable& field) { return gtk_editable_get_text(field.gobj()); }

}  // namespace tovel
