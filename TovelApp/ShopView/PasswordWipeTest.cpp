// A typed password, from the field it is typed into to the model and back out: no
// heap block that still holds it is ever released, by us or by the toolkit.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <gtkmm/init.h>
#include <gtkmm/window.h>

#include "TovelApp/ShopView/ShopViewParts.h"
#include "TovelApp/ShopView/ShopViewState.h"
#include "TovelApp/ShopView/WipedEntryBuffer.h"
#include "TovelApp/ShopView/testing/ModelHarness.h"
#include "TovelApp/ShopView/testing/ReleasedHeapScan.h"
#include "TovelApp/ShopView/testing/ShopAppModelTesting.h"
#include "common/SecretBytes.h"

namespace tovel {
namespace {

namespace scan = testsupport::releasedheap;
using testsupport::TestPairing;

// Plain ASCII, because the typing helper inserts one byte per key and a character of several bytes
// would be torn into invalid UTF-8. It is also the pattern the heap scan looks for.
constexpr std::string_view typed = "correct horse battery staple";

class DisplayWorld : public ::testing::Environment {
 public:
  void SetUp() override {
    // A fatal failure here keeps GoogleTest from running the tests, which all need widgets.
    ASSERT_TRUE(gtk_init_check()) << "GTK could not open the display";
    // The C call above starts GTK alone; the C++ wrapper types need this registration of their
    // own.
    Gtk::init_gtkmm_internals();
  }
};
// Registered before main runs. GoogleTest takes ownership of the environment, so it is not deleted
// here.
[[maybe_unused]] auto* const world = ::testing::AddGlobalTestEnvironment(new DisplayWorld);

// One key at a time, as a user types: every key changes the text.
void typeInto(Gtk::Editable& field, std::string_view text) {
  for (const char key : text) {
    int position = gtk_editable_get_position(field.gobj());
    gtk_editable_insert_text(field.gobj(), &key, 1, &position);
    // Inserting advances the local position, not the cursor. Moving the cursor as well makes the
    // next key follow this one.
    gtk_editable_set_position(field.gobj(), position);
  }
}

class PasswordWipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip during set-up also skips the test body, so no test passes on a scan that could not
    // watch the releases.
    if (!scan::available()) GTEST_SKIP() << "the sanitizers' allocator owns free";
  }
};

TEST_F(PasswordWipeTest, APasswordFieldsBufferIsOursAndWipesWhatLeavesIt) {
  auto window = std::make_unique<Gtk::Window>();
  auto* field = Gtk::make_managed<Gtk::PasswordEntry>();
  useWipedBuffer(*field);
  window->set_child(*field);
  // The password entry hands its editing to an inner text widget, and that widget owns the buffer
  // under test.
  GtkEntryBuffer* const buffer = gtk_text_get_buffer(GTK_TEXT(gtk_editable_get_delegate(GTK_EDITABLE(field->gobj()))));
  EXPECT_STREQ(G_OBJECT_TYPE_NAME(buffer), "TovelWipedEntryBuffer");

  // Armed before the first key, so that blocks released while the text grows are covered too.
  scan::arm(typed);
  typeInto(*field, typed);
  EXPECT_EQ(typedText(*field), typed);
  EXPECT_EQ(gtk_entry_buffer_get_length(buffer), typed.size());
  // A deletion inside the text, then a replacement of all of it, then the end.
  gtk_editable_delete_text(GTK_EDITABLE(field->gobj()), 8, 14);
  EXPECT_EQ(typedText(*field), "correct battery staple");
  const char* left = gtk_entry_buffer_get_text(buffer);
  // The text shrinks from 28 to 22 bytes, with its new terminator at 22. Offsets 23 to 28 held the
  // last five old letters and the old terminator, and all six must now be zero.
  EXPECT_EQ(std::string(left + 23, 6), std::string(6, '\0')) << "the bytes moved past the end are wiped";
  field->set_text("another");
  EXPECT_EQ(typedText(*field), "another");
  // The managed field goes with its window, and this has to happen before the scan ends for its
  // last release to count.
  window.reset();
  EXPECT_EQ(scan::disarm(), 0);
}

TEST_F(PasswordWipeTest, TheSignInPasswordReachesTheModelAndGoesWithTheShopWithoutACopyLeft) {
  testsupport::ModelHarness harness;
  harness.tunnel->signedBuild = false;
  const TestPairing first(1);
  const TestPairing second(2);
  harness.store().register_(first.registration());
  harness.store().register_(second.registration());
  auto model = harness.start();
  harness.runUntil([&] { return !model->busy(); });
  // The testing access sets readiness and selection directly, so the sign-in part can be shown
  // without a real connection.
  ShopAppModelTesting::setStartupReady(*model, true);
  ShopAppModelTesting::setSelected(*model, first.shop.siteID);

  const auto actions = ShopViewActions::forModel(model);
  auto window = std::make_unique<Gtk::Window>();
  DetailPane pane(actions);
  window->set_child(*pane.root);
  auto refresh = [&] { pane.refresh(ShopViewState::of(*model, actions)); };
  refresh();
  ASSERT_TRUE(pane.signIn->get_visible());

  scan::arm(typed);
  // Each key now runs a full refresh, so copies made while the view state is built fall under the
  // scan as well.
  pane.password->signal_changed().connect(refresh);
  typeInto(*pane.password, typed);
  EXPECT_EQ(model->password(), typed);

  // Another shop: the model drops the password and the field follows.
  model->selectShop(second.shop.siteID);
  harness.runUntil([&] { return !model->busy(); });
  refresh();
  EXPECT_EQ(model->password(), "");
  EXPECT_EQ(typedText(*pane.password), "");
  // The window goes before the model because the change handler still connected to the field reads
  // the model.
  window.reset();
  model.reset();
  harness.settle();
  EXPECT_EQ(scan::disarm(), 0);
}

// A remote setup's new account: the checks of length and confirmation and the submit.
class SubmittingPresentation final : public RemoteSetupPresentation {
 public:
  Phase phase() const override { return Phase::accountSetup; }
  std::string message() const override { return "Create your account"; }
  std::optional<std::string> error() const override { return std::nullopt; }
  bool accountExists() const override { return false; }
  std::string shopName() const override { return "North"; }
  std::string invitedEmail() const override { return "robin@example.com"; }
  void submit(std::string password) override {
    submitted = password == typed;
    // The parameter is this method's own string, so it is wiped here after the comparison;
    // otherwise its block would be released with the password in it.
    halcyra::wipe(password);
  }
  void start() override {}
  void pause() override {}
  Subscription onPresentationChange(std::function<void()> observer) override {
    return changed_.add(std::move(observer));
  }

  bool submitted = false;

 private:
  Observers<> changed_;
};

TEST_F(PasswordWipeTest, ARemoteSetupsAccountPasswordIsCheckedAndSubmittedWithoutACopyLeft) {
  const auto session = std::make_shared<SubmittingPresentation>();
  auto window = std::make_unique<Gtk::Window>();
  auto view = std::make_unique<RemoteEnrollmentView>(session);
  window->set_child(*view->root);

  scan::arm(typed);
  typeInto(*view->password, typed);
  EXPECT_FALSE(view->submitButton->get_sensitive()) << "no confirmation yet";
  typeInto(*view->confirmation, typed);
  ASSERT_TRUE(view->submitButton->get_sensitive());
  // Emitting the signal runs the handlers even on an insensitive button, which is why the
  // sensitivity is asserted first.
  g_signal_emit_by_name(view->submitButton->gobj(), "clicked");
  EXPECT_TRUE(session->submitted);
  EXPECT_EQ(typedText(*view->password), "");
  window.reset();
  // The view holds both password fields, so it must be gone as well before the releases are
  // counted.
  view.reset();
  EXPECT_EQ(scan::disarm(), 0);
}

}  // namespace
}  // namespace tovel
