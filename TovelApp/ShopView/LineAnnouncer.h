#pragma once

#include <string>
#include <vector>

#include <gtkmm.h>

namespace tovel {

// Says each status, notice or error line as it appears to a screen reader. The toolkit
// here has no live region to announce it, so the line becomes the description of the
// control that has the focus (the window while none has), which a screen reader speaks
// as it changes; it is taken back once the focus or the line has gone.
class LineAnnouncer {
 public:
  explicit LineAnnouncer(Gtk::Widget& area) : area_(area) {}
  ~LineAnnouncer();
  LineAnnouncer(const LineAnnouncer&) = delete;
  LineAnnouncer& operator=(const LineAnnouncer&) = delete;

  // The lines the window shows now, the focus settled: those not shown before are said.
  void show(const std::vector<std::string>& lines);

 private:
  void takeBack();

  Gtk::Widget& area_;
  std::vector<std::string> shown_;
  std::string said_;
  // Weak: the control may go before the announcer.
  gpointer described_ = nullptr;
};

}  // namespace tovel
