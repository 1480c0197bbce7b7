#include <openssl/crypto.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "TovelApp/ShopView/ShopViewParts.h"
#include "TovelApp/ShopView/WipedEntryBuffer.h"
#include "TovelMac/Texts/LinuxWording.h"

namespace tovel {

namespace {

using Phase = RemoteSetupPresentation::Phase;

// A password's copies in ICU strings: overwritten before they are released.
class WipedUnicodeText {
 public:
  WipedUnicodeText() = default;
  WipedUnicodeText(const WipedUnicodeText&) = delete;
  WipedUnicodeText& operator=(const WipedUnicodeText&) = delete;
  ~WipedUnicodeText() {
    const int32_t capacity = text.getCapacity();
    if (char16_t* storage = text.getBuffer(capacity)) OPENSSL_cleanse(storage, sizeof(char16_t) * capacity);
    text.releaseBuffer(0);
  }
  icu::UnicodeString text;
};

// NFC into storage large enough from the start (composition at most triples the
// length), so that no growth releases a copy unwiped.
void normalize(std::string_view text, WipedUnicodeText& out) {
  WipedUnicodeText source;
  source.text = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    out.text.getBuffer(3 * source.text.length() + 1);
    out.text.releaseBuffer(0);
    nfc->normalize(source.text, out.text, status);
  }
  if (U_FAILURE(status)) out.text = source.text;
}

std::size_t graphemeClusters(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> clusters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return static_cast<std::size_t>(text.countChar32());
  clusters->setText(text);
  std::size_t count = 0;
  clusters->first();
  while (clusters->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

// The typed text, copied out once; the caller wipes it.
std::string takeText(Gtk::PasswordEntry& field) {
  std::string text(typedText(field));
  field.set_text("");
  return text;
}

bool showsProgress(Phase phase) {
  return phase == Phase::contacting || phase == Phase::connecting || phase == Phase::submitting;
}
bool offersRestart(Phase phase) {
  return phase == Phase::accountSetup || phase == Phase::waitingApproval || phase == Phase::stopped ||
         phase == Phase::failed;
}
bool offersPause(Phase phase) { return phase != Phase::approved && phase != Phase::stopped; }
// A setup that cannot go on must not keep its shop forever.
bool offersForget(Phase phase) { return phase == Phase::stopped || phase == Phase::failed; }

}  // namespace

bool RemoteEnrollmentView::canSubmit(std::string_view password, std::string_view confirmation,
                                     bool accountExists) {
  if (password.empty()) return false;
  if (accountExists) return true;
  WipedUnicodeText typed;
  WipedUnicodeText repeated;
  normalize(password, typed);
  normalize(confirmation, repeated);
  return graphemeClusters(typed.text) >= 15 && typed.text == repeated.text;
}

RemoteEnrollmentView::RemoteEnrollmentView(std::shared_ptr<RemoteSetupPresentation> session,
                                           std::function<void()> forget, FocusKeeper* focus)
    : session_(std::move(session)), forget_(std::move(forget)), focus_(focus) {
  root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
  shop = SymbolLabel::make(symbols::building, "", TextStyle::headline);
  root->append(*shop.box);
  email = makeText("", TextStyle::subheadline, true);
  root->append(*email);
  message = makeText("", TextStyle::subheadline);
  root->append(*message);
  // The progress indicator, or the error of a setup that failed, in one place: a setup
  // that fails as the person reaches for "Pause setup" must not move it away from them.
  status = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  progress = Gtk::make_managed<Gtk::Spinner>();
  progress->set_halign(Gtk::Align::START);
  status->append(*progress);
  root->append(*status);

  form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
  password = Gtk::make_managed<Gtk::PasswordEntry>();
  confirmation = Gtk::make_managed<Gtk::PasswordEntry>();
  confirmation->set_property("placeholder-text", Glib::ustring("Confirm password"));
  setAccessibleName(*confirmation, "Confirm password");
  for (auto* field : {password, confirmation}) {
    useWipedBuffer(*field);
    field->set_hexpand(true);
    // Return sends nothing: the account goes only from the button.
    connections_ += field->signal_changed().connect([this] { updateSubmit(); });
    form->append(*field);
  }
  submitButton = TovelButtonStyle{true}.make("Create my account", 'm');
  connections_ += submitButton->signal_clicked().connect([this] { submitAccount(); });
  form->append(*submitButton);
  form->append(*makeText(std::string(linuxwording::remoteFormNote), TextStyle::caption, true));
  root->append(*form);

  error = makeText("", TextStyle::subheadline);
  error->add_css_class("tovel-error");
  error->set_selectable(true);
  status->append(*error);
  // Under the form while it shows.
  formError = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  root->append(*formError);

  // "Pause setup" first: offered in every phase it can be pressed in, it keeps its place
  // whether "Check approval / reconnect" comes and goes beside it.
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  restartButton = TovelButtonStyle{false}.make("Check approval / reconnect", 'h');
  connections_ += restartButton->signal_clicked().connect([this] { session_->start(); });
  pauseButton = TovelButtonStyle{false}.make("Pause setup", 'p');
  connections_ += pauseButton->signal_clicked().connect([this] { pauseSetup(); });
  buttons->append(*pauseButton);
  buttons->append(*restartButton);
  root->append(*buttons);
  forgetButton = TovelButtonStyle{false}.make("Forget this shop", 'f');
  connections_ += forgetButton->signal_clicked().connect([this] { runAction(forget_); });
  root->append(*forgetButton);
  root->append(*makeText(std::string(linuxwording::remoteClosingNote), TextStyle::caption, true));

  subscription_ = session_->onPresentationChange([this] {
    if (focus_) focus_->beforeChange();
    refresh();
    if (focus_) focus_->afterChange();
  });
  refresh();
}

RemoteEnrollmentView::~RemoteEnrollmentView() = default;

void RemoteEnrollmentView::refresh() {
  const auto phase = session_->phase();
  const bool exists = session_->accountExists();
  shop.text->set_text(session_->shopName());
  email->set_text(session_->invitedEmail());
  message->set_text(session_->message());
  showIf(*progress, showsProgress(phase));
  progress->set_spinning(showsProgress(phase));
  showIf(*form, phase == Phase::accountSetup);
  Gtk::Box& errorPlace = phase == Phase::accountSetup ? *formError : *status;
  if (auto* place = dynamic_cast<Gtk::Box*>(error->get_parent()); place != &errorPlace) {
    error->reference();
    if (place) place->remove(*error);
    errorPlace.append(*error);
    error->unreference();
  }
  const std::string placeholder = exists ? "Existing shop password" : "Choose a password (15\u2013128 characters)";
  password->set_property("placeholder-text", Glib::ustring(placeholder));
  setAccessibleName(*password, placeholder);
  showIf(*confirmation, !exists);
  if (exists) {
    setLabel(*submitButton, "Request device access", 'q');
  } else {
    setLabel(*submitButton, "Create my account", 'm');
  }
  // A paused setup is not failing: an earlier failure no longer describes it.
  const auto failure = phase == Phase::stopped ? std::nullopt : session_->error();
  error->set_text(failure.value_or(""));
  showIf(*error, failure.has_value());
  // An empty place takes no room, not even the spacing around it.
  showIf(*status, progress->get_visible() || (failure && &errorPlace == status));
  showIf(*formError, failure && &errorPlace == formError);
  showIf(*restartButton, offersRestart(phase));
  showIf(*pauseButton, offersPause(phase));
  showIf(*forgetButton, forget_ && offersForget(phase));
  updateSubmit();
}

void RemoteEnrollmentView::allowForget(bool allowed) { forgetButton->set_sensitive(allowed); }

void RemoteEnrollmentView::updateSubmit() {
  submitButton->set_sensitive(canSubmit(typedText(*password), typedText(*confirmation), session_->accountExists()));
}

void RemoteEnrollmentView::submitAccount() {
  std::string taken = takeText(*password);
  std::string repeated = takeText(*confirmation);
  OPENSSL_cleanse(repeated.data(), repeated.size());
  session_->submit(std::move(taken));
}

void RemoteEnrollmentView::pauseSetup() {
  password->set_text("");
  confirmation->set_text("");
  session_->pause();
}

}  // namespace tovel
