/*
 * Walks the window through two long stories against its own model: an invitation file added,
 * contacted, paused, failed and forgotten, and a VPN set-up whose approval prompt goes unanswered.
 * Each story has a prepare function that bends the app's services first, and both halves must be
 * given the same `folder`, since the scripts and process list written there are read back by path.
 * The journeys press the controls, then poll the model and the widgets until a state is reached or
 * a time runs out. What goes wrong is collected as text, and a run ends in a single report; where
 * a step fails, a fallback often puts the window in the expected state so that later steps still
 * say something.
 */
#include "TovelApp/Main/testing/ModelJourneys.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "TovelApp/Main/testing/WindowChecks.h"
#include "TovelApp/Main/testing/WindowDriving.h"
#include "TovelApp/ShopView/ShopViewParts.h"
#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/testing/StorageFiles.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "common/FileDescriptor.h"

// GTK 4 marks its dialog, message dialog and file chooser calls as deprecated; the matching end is
// at the foot of the file.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tovel::testprogram {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = RemoteSetupPresentation::Phase;

// Emits the signal itself, so the handlers run even on a button that is off or not shown. Callers
// that need to know whether the button is really offered check that before.
void click(Gtk::Button& button) { g_signal_emit_by_name(button.gobj(), "clicked"); }

// A coordination service that takes the connection and never answers, until it closes
// and every later claim is refused.
class SilentService {
 public:
  // Non-blocking, so that the accept loop in close() ends when the queue is empty instead of
  // waiting for another client.
  SilentService() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero from the initialiser, which lets the kernel pick a free one; getsockname
    // below tells which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Nothing accepts while the service is up: the kernel completes connections from the backlog
    // by itself, so a client is connected yet gets no byte back.
    if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket_.get(), 8) != 0 ||
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(address.sin_port);
  }
  // The scheme is https though no TLS is spoken here: a client sends its greeting and waits, which
  // holds the setup in contacting.
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Resets the connections it holds and stops listening.
  void close() {
    if (!socket_) return;
    for (;;) {
      // Takes what the backlog holds until accept4 fails, which on an empty queue it does at once.
      const int taken = ::accept4(socket_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (taken < 0) break;
      // Lingering for zero seconds makes the close below send a reset rather than an orderly end,
      // so the waiting client fails straight away.
      const linger reset{1, 0};
      ::setsockopt(taken, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(taken);
    }
    // With the listener gone the port refuses connections, while invitations already written still
    // name it.
    socket_.reset();
  }

 private:
  halcyra::FileDescriptor socket_;
  int port_ = 0;
};

// A remote invitation of the test shop running from now, whose shop coordinates at
// `origin`; its fingerprint as an administrator reads it out.
std::string writeInvitation(const fs::path& file, const std::string& origin) {
  // The order matters: the origin is set before the envelope is built from the setup, and the
  // times before the metadata is signed, so that envelope and signature cover the changed values.
  testsupport::TestRemoteInvitation invitation;
  auto setup = invitation.shop().bootstrap();
  setup.coordinationOrigin = origin;
  const auto envelope = invitation.shop().envelope(setup);
  auto metadata = invitation.metadata(envelope);
  const std::int64_t now = std::time(nullptr);
  // Valid from a minute ago, so that a clock read slightly earlier still accepts it, to an hour
  // ahead: at 10000 it runs from 9940 to 13600.
  metadata.issuedAt = now - 60;
  metadata.expiresAt = now + 3600;
  const auto json = invitation.fileJson(envelope, invitation.sign(metadata),
                                        testsupport::TestRemoteInvitation::capabilitySecretText());
  testsupport::writeFileText(file, encodeJson(json), 0600);
  std::string spoken;
  const auto hex = invitation.fingerprint();
  // Pairs of digits joined by colons: "a1b2c3" becomes "a1:b2:c3", with no colon before the first
  // pair.
  for (std::size_t i = 0; i < hex.size(); i += 2) spoken += (i ? ":" : "") + hex.substr(i, 2);
  return spoken;
}

// The table is indexed by the enumerator's value, so its order must follow Phase and a new phase
// needs its name at the same place.
std::string phaseName(Phase phase) {
  static constexpr const char* names[] = {"idle",      "contacting",      "connecting", "accountSetup", "submitting",
                                          "waitingApproval", "approved", "stopped",    "failed"};
  return names[static_cast<int>(phase)];
}

// The steps both journeys' rounds of remote setup are made of. They add to the caller's failures
// and don't throw; a false or null result means the round can't go on. It holds references, so the
// window, view and list must outlive it.
struct RemoteSteps {
  Gtk::Window& window;
  FoundationView& view;
  std::vector<std::string>& failures;

  ShopAppModel& model() { return *view.model(); }
  // Null while the pane has no remote setup. Asked for again at each use, as the setup comes and
  // goes during a journey and a kept pointer could outlast it.
  RemoteEnrollmentView* remote() { return view.detailPane()->remote.get(); }
  std::optional<Phase> phase() {
    auto* shown = remote();
    return shown ? std::optional<Phase>(shown->session()->phase()) : std::nullopt;
  }
  // With no setup the phase is empty, which equals no phase, so waiting on this is fine before the
  // setup exists.
  bool inPhase(Phase wanted) { return phase() == wanted; }
  std::string phaseText() { return phase() ? phaseName(*phase()) : "no remote setup"; }

  // "Add shop", the file chosen in its panel: the sheet is open.
  bool chooseFile(const fs::path& file, bool checkTitle) {
    click(*view.addShopButton);
    GtkWidget* panel = nullptr;
    if (!runUntil([&] { return (panel = shownToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }, 10s)) {
      failures.emplace_back("no open panel");
      return false;
    }
    if (const auto title = titleOf(panel); checkTitle && title != "Add shop") {
      failures.push_back("the panel is titled \"" + title + "\"");
    }
    GFile* chosen = g_file_new_for_path(file.c_str());
    gtk_file_chooser_set_file(GTK_FILE_CHOOSER(panel), chosen, nullptr);
    // The chooser takes up the file some time after it is set, and accepting earlier could answer
    // with no file. The result isn't checked: if the selection never comes, the sheet staying shut
    // is what gets reported.
    runUntil(
        [&] {
          // Returns a new reference on each poll, hence the release below.
          GFile* selected = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(panel));
          const bool same = selected && g_file_equal(selected, chosen);
          if (selected) g_object_unref(selected);
          return same;
        },
        5s);
    // Held until here because the wait compares against it.
    g_object_unref(chosen);
    gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
    if (!runUntil([&] { return model().showSetup(); }, 10s)) {
      failures.push_back("the sheet did not open: " + model().error().value_or("no error"));
      return false;
    }
    nextFrame(window);
    return true;
  }

  // The fingerprint typed into the sheet and Return pressed: the setup is running.
  bool save(const std::string& fingerprint) {
    auto& sheet = *view.confirmSheet();
    gtk_editable_set_text(GTK_EDITABLE(sheet.entry->gobj()), fingerprint.c_str());
    // The model must have the text before Return is pressed, or the save would be judged on an
    // older fingerprint.
    runUntil([&] { return model().fingerprint() == fingerprint; }, 5s);
    nextFrame(window);
    pressKey(window, GDK_KEY_Return);
    // The sheet closing shows that Return was taken; otherwise the button is clicked so that the
    // round can go on with the failure noted.
    if (!runUntil([&] { return !model().showSetup(); }, 2s)) {
      failures.emplace_back("Return in the fingerprint field did not save");
      click(*sheet.saveButton);
    }
    if (!runUntil([&] { return remote() != nullptr; }, 10s)) {
      failures.push_back("no remote setup after saving: " + model().error().value_or("no error"));
      return false;
    }
    return true;
  }

  // The alert of "Forget this shop" as it stands: its two buttons in order.
  GtkWidget* openForgetAlert(std::vector<GtkWidget*>& buttons) {
    nextFrame(window);
    auto* shown = remote();
    // Checked here because click() would get through to a hidden or disabled button as well.
    if (!shown || !shown->forgetButton->get_mapped() || !shown->forgetButton->is_sensitive()) {
      failures.push_back("no forget offered in " + phaseText() + " (" + model().error().value_or("no error") + ")");
      return nullptr;
    }
    click(*shown->forgetButton);
    GtkWidget* alert = nullptr;
    if (!runUntil([&] { return (alert = shownToplevel(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }, 10s)) {
      failures.emplace_back("no alert");
      return nullptr;
    }
    // A frame lets the alert lay itself out, so that its buttons are mapped and have places to
    // compare.
    nextFrame(alert);
    buttons = mappedDescendants(alert, GTK_TYPE_BUTTON);
    return alert;
  }

  // Counts any registration, so it speaks for the invited shop as long as that is the only one in
  // the ledger.
  bool shopKept() { return !model().ledger().registrations.empty(); }

  // Confirms the forget with the alert's destructive button; the shop is gone.
  void forget() {
    std::vector<GtkWidget*> buttons;
    GtkWidget* alert = openForgetAlert(buttons);
    if (!alert) return;
    GtkWidget* forgetting = nullptr;
    // Found by its label, so forgetting works whatever order the buttons stand in; remoteSetup
    // checks the order separately.
    for (GtkWidget* button : buttons) {
      if (shownLabel(button) == "Forget shop") forgetting = button;
    }
    if (!forgetting) {
      failures.emplace_back("no Forget shop button");
      // Left open, this alert would be taken for the next one, which is looked up by type alone.
      gtk_window_destroy(GTK_WINDOW(alert));
      return;
    }
    g_signal_emit_by_name(forgetting, "clicked");
    if (!runUntil([&] { return !model().busy() && !shopKept(); }, 20s)) {
      failures.push_back("the shop was not forgotten: " + model().error().value_or("no error"));
    }
  }
};

// A process that has ended keeps its /proc entry until its parent reaps it, so one that was killed
// but not waited for still counts as alive.
bool alive(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

// The pids the pkexec script has appended, in order of starting. Before the first prompt the file
// doesn't exist and the list is empty. The script ends in exec, so the pid it wrote is also that
// of the sleep that follows.
std::vector<pid_t> promptsStarted(const fs::path& list) {
  std::vector<pid_t> pids;
  std::ifstream in(list);
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

}  // namespace

void ModelJourneys::prepareRemoteSetup(AppServices& services, const fs::path& folder) {
  // Creates `folder` too if need be. The tunnel's state is kept below it, apart from that of an
  // installed app.
  fs::create_directories(folder / "state");
  // A remote setup runs only in a signed build; the journey's program stands in for one.
  services.remoteSetups.isSignedBuild = [] { return true; };
  services.tunnel.signedBuild = [] { return true; };
  services.tunnel.stateDirectory = folder / "state";
  // Nothing here creates this socket, so the tunnel finds no service at the path.
  services.tunnel.service.socketPath = (folder / "no-service.sock").string();
}

// Three rounds with one invitation file: cancelled at the sheet; saved, paused, restarted and
// forgotten; then saved again with the service closed.
void ModelJourneys::remoteSetup() {
  std::vector<std::string> failures;
  RemoteSteps steps{window, view, failures};
  SilentService service;
  const auto file = folder / "Corner Shop.zqinvite";
  const auto fingerprint = writeInvitation(file, service.origin());
  // Escape closes the sheet as Cancel; the focus goes back to Add shop.
  if (steps.chooseFile(file, true)) {
    pressKey(window, GDK_KEY_Escape);
    if (!runUntil([&] { return !steps.model().showSetup(); }, 2s)) {
      failures.emplace_back("Escape did not close the sheet");
      click(*view.confirmSheet()->cancelButton);
    }
    nextFrame(window);
    if (gtk_window_get_focus(window.gobj()) != GTK_WIDGET(view.addShopButton->gobj())) {
      failures.push_back("after the sheet the focus is on " + focusName(window));
    }
    // A closed sheet isn't enough: a setup still pending in the model would mean the cancel was
    // only on screen.
    if (steps.model().pendingSetup()) failures.emplace_back("Escape left the setup pending");
  }
  // Return saves. One press of Pause while the shop is contacted pauses, also when the
  // setup fails as the button is held: it stays where it was pressed.
  if (steps.chooseFile(file, false) && steps.save(fingerprint)) {
    if (!runUntil([&] { return steps.inPhase(Phase::contacting); }, 5s)) {
      failures.push_back("not contacting the shop but " + steps.phaseText());
    }
    // The button is held down while the service resets the connection, so the phase changes
    // between press and release. The click completes only if the same button is still under the
    // pointer on release.
    pressPointer(*steps.remote()->pauseButton);
    service.close();
    runUntil([&] { return steps.inPhase(Phase::failed); }, 20s);
    nextFrame(window);
    releasePointer(window);
    if (!runUntil([&] { return steps.inPhase(Phase::stopped); }, 3s)) {
      failures.push_back("one press of Pause setup left the setup " + steps.phaseText());
      if (auto* shown = steps.remote(); shown && shown->pauseButton->get_mapped()) click(*shown->pauseButton);
      runUntil([&] { return steps.inPhase(Phase::stopped); }, 5s);
    }
    // The approval import's panel has a title of its own.
    steps.model().importSignedApproval();
    GtkWidget* panel = nullptr;
    if (runUntil([&] { return (panel = shownToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }, 10s)) {
      if (const auto title = titleOf(panel); title != "Import signed approval") {
        failures.push_back("the approval panel is titled \"" + title + "\"");
      }
      gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
      // The next round finds its open panel by the same type, so this one must be gone first.
      runUntil([] { return shownToplevel(GTK_TYPE_FILE_CHOOSER_DIALOG) == nullptr; }, 5s);
    } else {
      failures.emplace_back("no approval panel");
    }
    // A refused claim fails the setup with its error; pausing then shows no error.
    click(*steps.remote()->restartButton);
    if (!runUntil([&] { return steps.inPhase(Phase::failed); }, 20s)) {
      failures.push_back("a refused claim left the setup " + steps.phaseText());
    } else if (nextFrame(window); !steps.remote()->error->get_mapped()) {
      failures.emplace_back("the failure shows no error");
    }
    click(*steps.remote()->pauseButton);
    runUntil([&] { return steps.inPhase(Phase::stopped); }, 5s);
    nextFrame(window);
    // No remote setup at all passes too; what counts is that no error is in sight.
    if (auto* shown = steps.remote(); shown && shown->error->get_mapped()) {
      failures.push_back("the paused setup still shows \"" + std::string(shown->error->get_text()) + "\"");
    }
    // Return in the alert cancels: Cancel is the default, left of the destructive
    // button.
    std::vector<GtkWidget*> buttons;
    if (GtkWidget* alert = steps.openForgetAlert(buttons)) {
      if (buttons.size() != 2) {
        failures.push_back(std::to_string(buttons.size()) + " buttons in the alert");
      } else {
        const auto left = bounds(buttons[0], alert);
        const auto right = bounds(buttons[1], alert);
        // The buttons come in widget order, which need not be the order on screen. Sorted by x,
        // places 210 and 90 are swapped so that the first is the left one.
        if (left && right && left->origin.x > right->origin.x) std::swap(buttons[0], buttons[1]);
        const std::string leftLabel = shownLabel(buttons[0]);
        const std::string rightLabel = shownLabel(buttons[1]);
        if (leftLabel != "Cancel" || rightLabel != "Forget shop") {
          failures.push_back("the alert reads \"" + leftLabel + "\" then \"" + rightLabel + "\"");
        }
        for (GtkWidget* button : buttons) {
          const bool destructive = gtk_widget_has_css_class(button, "destructive-action");
          // Fails both ways: a Forget shop without the class, and any other button with it.
          if (destructive != (shownLabel(button) == "Forget shop")) {
            failures.push_back(shownLabel(button) +
                               (destructive ? " is marked destructive" : " is not marked destructive"));
          }
        }
      }
      pressKey(alert, GDK_KEY_Return);
      if (!runUntil([] { return shownToplevel(GTK_TYPE_MESSAGE_DIALOG) == nullptr; }, 5s)) {
        failures.emplace_back("Return did not close the alert");
        gtk_window_destroy(GTK_WINDOW(alert));
      }
      // A forget would have begun by now.
      runUntil([&] { return steps.model().busy() || !steps.shopKept(); }, 1s);
      runUntil([&] { return !steps.model().busy(); }, 20s);
      if (!steps.shopKept()) failures.emplace_back("Return in the alert forgot the shop");
    }
    // Skipped if Return has already forgotten the shop, as there would be nothing left to forget;
    // that failure is noted above.
    if (steps.shopKept()) steps.forget();
    if (steps.model().notice() != "Shop forgotten. Host-side revocation is managed by its administrator.") {
      failures.push_back("after the forget the notice reads \"" + steps.model().notice().value_or("") + "\"");
    }
  }
  // Added again, the forget's notice goes; the setup fails (the service is gone) and
  // the shop is forgotten from it.
  if (steps.chooseFile(file, false) && steps.save(fingerprint)) {
    if (steps.model().notice()) {
      failures.push_back("adding the invitation kept the notice \"" + *steps.model().notice() + "\"");
    }
    if (!runUntil([&] { return steps.inPhase(Phase::failed); }, 20s)) {
      failures.push_back("the setup without its service is " + steps.phaseText());
    }
    steps.forget();
  }
  report("remote-setup-journey", failures);
}

// Puts two scripts in place of pkexec and the activation helper. The pkexec one ignores its
// arguments, so the helper is never run by it, and it ignores TERM, which the sleep inherits
// through exec: within its minute only a KILL ends it.
void ModelJourneys::prepareApprovalPrompt(AppServices& services, const fs::path& folder) {
  fs::create_directories(folder / "state");
  auto& tunnel = services.tunnel;
  tunnel.signedBuild = [] { return true; };
  tunnel.stateDirectory = folder / "state";
  tunnel.service.socketPath = (folder / "no-service.sock").string();
  // Long enough for the prompt to start, short enough for a test.
  tunnel.activationLimit = 2s;
  // The journey counts runs of the pkexec script, so activation has to go through it.
  tunnel.helper.direct = false;
  tunnel.helper.pkexec = (folder / "pkexec").string();
  tunnel.helper.helper = folder / "halcyra-tovel-activate";
  testsupport::writeFileText(tunnel.helper.helper, "#!/bin/sh\nexit 1\n", 0700);
  // A prompt nobody answers, which will not go on a polite request either.
  testsupport::writeFileText(
      tunnel.helper.pkexec,
      "#!/bin/sh\ntrap '' TERM\necho $$ >> '" + (folder / "prompts").string() + "'\nexec sleep 60\n", 0700);
}

// Two prompts, ended in two ways: the first by the activation limit running out, the second by
// Cancel setup.
void ModelJourneys::approvalPrompt() {
  std::vector<std::string> failures;
  auto& model = *view.model();
  auto& card = view.detailPane()->vpnCard;
  const auto prompts = folder / "prompts";
  // The list only grows, so its size tells how many prompts were ever started, and this how many
  // are still there.
  auto running = [&] {
    int count = 0;
    for (const pid_t pid : promptsStarted(prompts)) count += alive(pid) ? 1 : 0;
    return count;
  };
  if (!runUntil([&] { return card.root->get_mapped() && card.setUpButton->is_sensitive(); }, 10s)) {
    report("approval-journey", {"no VPN setup offered"});
    return;
  }
  click(*card.setUpButton);
  if (!runUntil([&] { return promptsStarted(prompts).size() == 1; }, 10s)) failures.emplace_back("no prompt");
  // Ten seconds leave ample room for the two-second limit set in the preparation.
  if (!runUntil([&] { return model.runtimeNeedsApproval() && !model.busy(); }, 10s)) {
    failures.emplace_back("the wait for the approval did not run out");
  }
  // The script would sleep for a minute, so being gone within a second means it was killed and
  // reaped.
  if (!runUntil([&] { return running() == 0; }, 1s)) failures.emplace_back("the prompt outlived the wait by a second");

  if (!card.openSettingsButton->get_mapped() || !card.openSettingsButton->is_sensitive()) {
    failures.emplace_back("Show approval prompt is not offered");
  } else {
    click(*card.openSettingsButton);
    runUntil([&] { return promptsStarted(prompts).size() == 2; }, 10s);
    // Long enough for a second prompt, had one been started.
    runUntil([] { return false; }, 300ms);
    // Catches both ends: 0 if no second prompt came up, 2 if the press started two.
    if (running() != 1) failures.push_back(std::to_string(running()) + " prompts at once");
    if (!card.cancelButton->get_mapped()) {
      failures.emplace_back("Cancel setup is not offered");
    } else {
      click(*card.cancelButton);
      if (!runUntil([&] { return running() == 0; }, 1s)) {
        failures.emplace_back("the prompt outlived Cancel setup by a second");
      }
    }
  }
  // Whatever happened, no prompt outlives the journey.
  for (const pid_t pid : promptsStarted(prompts)) {
    // KILL, because the script ignores TERM.
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
  report("approval-journey", failures);
}

}  // namespace tovel::testprogram

G_GNUC_END_IGNORE_DEPRECATIONS
