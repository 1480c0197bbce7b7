#pragma once

#include <glibmm/extraclassinit.h>
#include <gtkmm.h>

namespace tovel {

// A box whose Tab order is the order of its children, as the screen reads them. The
// toolkit's own order goes by the height of each child's middle, which puts a short
// column after the taller one beside it and changes with what the columns show.
class ReadingOrderBox : public Glib::ExtraClassInit, public Gtk::Box {
 public:
  ReadingOrderBox(Gtk::Orientation orientation, int spacing);
};

}  // namespace tovel
