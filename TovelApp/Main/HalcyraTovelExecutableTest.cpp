// The executable as a user or a script starts it: its three modes, what the snapshot
// leaves alone, the report without a display or service, and quitting by signal.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include "TovelApp/Main/TovelMain.h"
#include "TovelMac/KeyStore/LibsecretSchema.h"
#include "TovelCore/testing/ChildProcess.h"
#include "TovelCore/testing/StorageFiles.h"
#include "TovelCore/testing/TemporaryDirectory.h"

namespace tovel {
namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::TemporaryDirectory;

// The user's directories, all inside one temporary directory, and a session bus that
// is not there, so that nothing reaches the tester's own desktop.
struct UserWorld {
  TemporaryDirectory directory;
  fs::path home() const { return directory.path() / "home"; }
  fs::path config() const { return home() / ".config"; }
  fs::path data() const { return home() / ".local" / "share"; }
  fs::path cache() const { return home() / ".cache"; }
  fs::path runtime() const { return directory.path() / "runtime"; }

  UserWorld() {
    fs::create_directories(home());
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
  }

  // `renderer`: the window's renderer chosen for it (the snapshot chooses its own).
  // `secretService`: the session bus of the test's own Secret Service, not none.
  std::vector<std::string> environment(bool display = true, bool renderer = true, bool secretService = false) const {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<std::string> env{
        "HOME=" + home().string(),
        "XDG_CONFIG_HOME=" + config().string(),
        "XDG_DATA_HOME=" + data().string(),
        "XDG_CACHE_HOME=" + cache().string(),
        "XDG_RUNTIME_DIR=" + runtime().string(),
        "DBUS_SESSION_BUS_ADDRESS=" + (secretService && bus ? std::string(bus)
                                                            : "unix:path=" + (directory.path() / "no-bus").string()),
        "GDK_BACKEND=x11",
    };
    if (renderer) env.push_back("GSK_RENDERER=cairo");
    for (const char* name : {"PATH", "XAUTHORITY", "GDK_DEBUG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    if (const char* value = std::getenv("DISPLAY"); value && display) env.push_back(std::string("DISPLAY=") + value);
    return env;
  }
};

// The executable in a child process of its own, its output read through pipes.
class Program {
 public:
  struct Options {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string workingDirectory = {};
    // The tunnel service's directories of the system replaced by empty ones, so that
    // a service the machine may run is not seen (root only).
    bool withoutSystemService = false;
    // The installed program, or the same program with the observer its tests steer.
    const char* executable = TOVEL_EXECUTABLE;
  };

  explicit Program(const Options& options) {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv{options.executable};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    child_ = std::make_unique<ChildProcess>([&] {
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) return 126;
      if (options.withoutSystemService && !hideSystemService()) return 126;
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      std::vector<char*> env;
      for (const auto& e : options.environment) env.push_back(const_cast<char*>(e.c_str()));
      env.push_back(nullptr);
      ::execve(args[0], args.data(), env.data());
      return 127;
    });
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
  }
  ~Program() {
    child_.reset();
    ::close(out_);
    ::close(err_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The next line of standard output without its newline; none at its end.
  std::optional<std::string> readLine() {
    while (true) {
      if (const auto end = out.find('\n'); end != std::string::npos) {
        std::string line = out.substr(0, end);
        out.erase(0, end + 1);
        return line;
      }
      if (!readSome(out_, out)) return std::nullopt;
    }
  }

  void signal(int number) const { ::kill(child_->pid(), number); }

  // Reads both outputs to their end, then the exit status.
  int finish() {
    bool outOpen = true;
    bool errOpen = true;
    while (outOpen || errOpen) {
      std::array<pollfd, 2> fds{pollfd{outOpen ? out_ : -1, POLLIN, 0}, pollfd{errOpen ? err_ : -1, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (outOpen && fds[0].revents != 0) outOpen = readSome(out_, out);
      if (errOpen && fds[1].revents != 0) errOpen = readSome(err_, err);
    }
    return child_->wait();
  }

  std::string out;
  std::string err;

 private:
  static bool readSome(int fd, std::string& into) {
    char buffer[4096];
    ssize_t got;
    do {
      got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  static bool hideSystemService() {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const char* directory : {"/run/halcyra-tovel", "/var/lib/halcyra-tovel"}) {
      std::error_code error;
      if (!fs::is_directory(directory, error)) continue;
      if (::mount("tmpfs", directory, "tmpfs", 0, "mode=0755") != 0) return false;
    }
    return true;
  }

  std::unique_ptr<ChildProcess> child_;
  int out_ = -1;
  int err_ = -1;
};

struct Finished {
  int status;
  std::string out;
  std::string err;
};

Finished runToEnd(const Program::Options& options) {
  Program program(options);
  const int status = program.finish();
  return {status, program.out, program.err};
}

// Every file and directory below `root` with its kind, size, mode and change time,
// leaving out the caches (the GL driver keeps its shader cache there).
std::map<std::string, std::string> manifest(const fs::path& root, const fs::path& caches) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == caches) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat status {};
    ::lstat(it->path().c_str(), &status);
    entries[fs::relative(it->path(), root).string()] =
        std::to_string(status.st_mode) + " " + std::to_string(status.st_size) + " " +
        std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec);
  }
  return entries;
}

std::array<int, 3> pixel(GdkPixbuf* picture, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(picture) + y * gdk_pixbuf_get_rowstride(picture) +
                    x * gdk_pixbuf_get_n_channels(picture);
  return {p[0], p[1], p[2]};
}

TEST(CommandLineTest, OnlyTheExactCommandLinesChooseAMode) {
  using Mode = TovelMain::Mode;
  struct Case {
    std::vector<std::string> arguments;
    Mode mode;
  };
  const Case cases[] = {
      {{"halcyra-tovel", "--snapshot", "light", "a.png"}, Mode::snapshotLight},
      {{"halcyra-tovel", "--snapshot", "dark", "a.png"}, Mode::snapshotDark},
      {{"halcyra-tovel", "--connection-report"}, Mode::connectionReport},
      {{"halcyra-tovel"}, Mode::window},
      {{}, Mode::window},
      {{"halcyra-tovel", "--snapshot", "Dark", "a.png"}, Mode::window},
      {{"halcyra-tovel", "--snapshot", "dim", "a.png"}, Mode::window},
      {{"halcyra-tovel", "--snapshot", "dark"}, Mode::window},
      {{"halcyra-tovel", "--snapshot", "dark", "a.png", "more"}, Mode::window},
      {{"halcyra-tovel", "--snapshot=dark", "a.png"}, Mode::window},
      {{"halcyra-tovel", "--snap", "dark", "a.png"}, Mode::window},
      {{"halcyra-tovel", "dark", "--snapshot", "a.png"}, Mode::window},
      {{"halcyra-tovel", "--connection-report", "more"}, Mode::window},
      {{"halcyra-tovel", "--Connection-Report"}, Mode::window},
      {{"halcyra-tovel", "--connection-report", "--snapshot", "dark"}, Mode::window},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.arguments) line += a + " ";
    EXPECT_EQ(TovelMain::modeOf(c.arguments), c.mode) << line;
  }
}

TEST(SnapshotModeTest, DrawsThePreviewAt1640By1200InEitherSchemeAndTouchesNoUserData) {
  struct Case {
    const char* name;
    const char* scheme;
    std::array<int, 3> background;
    bool userDataExists;
  };
  const Case cases[] = {
      {"dark, on a fresh account", "dark", {10, 10, 10}, false},
      {"light, beside the user's settings, shops and secrets", "light", {248, 250, 252}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserWorld world;
    if (c.userDataExists) {
      fs::create_directories(world.config() / "halcyra-tovel");
      std::ofstream(world.config() / "halcyra-tovel" / "defaults.json") << R"({"halcyra-tovel-appearance":"dark"})";
      fs::create_directories(world.data() / "Halcyra Tovel" / "Client");
      std::ofstream(world.data() / "Halcyra Tovel" / "Client" / "pairings.json") << "{}";
      fs::create_directories(world.data() / "keyrings");
      std::ofstream(world.data() / "keyrings" / "login.keyring") << "sealed";
    }
    const auto before = manifest(world.home(), world.cache());
    // A relative path is taken from the working directory.
    const auto result = runToEnd({.arguments = {"--snapshot", c.scheme, "window.png"},
                                  .environment = world.environment(true, false),
                                  .workingDirectory = world.directory.path().string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    // Not a file more, less or changed in the user's home.
    EXPECT_EQ(manifest(world.home(), world.cache()), before);

    GError* failure = nullptr;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file((world.directory.path() / "window.png").c_str(), &failure);
    ASSERT_NE(picture, nullptr) << failure->message;
    EXPECT_EQ(gdk_pixbuf_get_width(picture), 1640);
    EXPECT_EQ(gdk_pixbuf_get_height(picture), 1200);
    // The colours follow the argument, not the stored appearance.
    EXPECT_EQ(pixel(picture, 8, 8), c.background);
    g_object_unref(picture);
  }
}

TEST(SnapshotModeTest, AnyFailureEndsWithStatus1AndNoOutput) {
  struct Case {
    const char* name;
    std::string path;
    bool display;
  };
  UserWorld world;
  const Case cases[] = {
      {"a directory that does not exist", (world.directory.path() / "missing" / "window.png").string(), true},
      {"a path that is a directory", world.directory.path().string(), true},
      {"no display to draw on", (world.directory.path() / "window.png").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result =
        runToEnd({.arguments = {"--snapshot", "light", c.path}, .environment = world.environment(c.display, false)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(fs::exists(world.directory.path() / "window.png"));
  }
}

TEST(ReportModeTest, PrintsTheReportAndOneNewlineWithoutDisplayOrService) {
  UserWorld world;
  const bool root = ::geteuid() == 0;
  const auto result = runToEnd({.arguments = {"--connection-report"},
                                .environment = world.environment(false),
                                .workingDirectory = {},
                                .withoutSystemService = root});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_GE(result.out.size(), 2u);
  EXPECT_EQ(result.out.back(), '\n');
  EXPECT_NE(result.out[result.out.size() - 2], '\n');
  const auto report = nlohmann::json::parse(result.out);
  EXPECT_EQ(report["version"], 1);
  EXPECT_EQ(report["readOnly"], true);
  EXPECT_TRUE(report["appBuild"].is_string());
  if (root) {
    EXPECT_EQ(report["extensions"], nlohmann::json::array()) << result.out;
    EXPECT_EQ(report["profiles"], nlohmann::json::array()) << result.out;
    EXPECT_FALSE(report.contains("extensionStatusError")) << result.out;
  }
}

// A script, cron or `env -i` gives no usable home: the profiles cannot be found, and
// the report says so instead of the program ending.
TEST(ReportModeTest, WithoutAnAbsoluteHomeStillExitsZeroAndReportsTheProfilesUnavailable) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      {"no home at all", {}},
      {"relative home and configuration directory", {"HOME=home", "XDG_CONFIG_HOME=config", "XDG_DATA_HOME=data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    auto environment = c.environment;
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    const auto result = runToEnd({.arguments = {"--connection-report"},
                                  .environment = environment,
                                  .workingDirectory = directory.path().string(),
                                  .withoutSystemService = ::geteuid() == 0});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto report = nlohmann::json::parse(result.out);
    EXPECT_EQ(report["version"], 1);
    EXPECT_FALSE(report.contains("profiles")) << result.out;
    EXPECT_EQ(report["profileStatusError"]["domain"], "TovelCore.TovelError") << result.out;
    EXPECT_TRUE(fs::is_empty(directory.path())) << "nothing is created relative to the working directory";
  }
}

// What the program under test prints: the window as it was first drawn, then the quit.
constexpr const char* shownPrefix = "shown title=Halcyra Tovel default=820x600 size=820x600 minimum=700x500 ";
constexpr const char* modelQuit = "quit routine of the model finished";
constexpr const char* terminating = "terminating";

void expectTheWindow(const std::string& shown) {
  // Exactly the least size of the view: what does not fit scrolls.
  ASSERT_EQ(shown.rfind(shownPrefix, 0), 0u) << shown;
  // No update key is built in: the command stays disabled.
  EXPECT_NE(shown.find(" updates=disabled"), std::string::npos) << shown;
  // The desktop finds the program's entry by the window's class.
  EXPECT_NE(shown.find(" class=com.halcyra.tovel/com.halcyra.tovel "), std::string::npos) << shown;
  // The update command directly after About.
  EXPECT_NE(shown.find(" menu=Halcyra Tovel|About Halcyra Tovel|Check for Updates\u2026|Quit Halcyra Tovel"),
            std::string::npos)
      << shown;
}

void storeAppearance(const UserWorld& world, const std::string& appearance) {
  fs::create_directories(world.config() / "halcyra-tovel");
  fs::permissions(world.config() / "halcyra-tovel", fs::perms::owner_all);
  const auto file = world.config() / "halcyra-tovel" / "defaults.json";
  std::ofstream(file) << nlohmann::json{{"halcyra-tovel-appearance", appearance}}.dump();
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WindowModeTest, EveryOtherCommandLineOpensTheWindowAndQuittingWaitsForTheModel) {
  struct Case {
    std::vector<std::string> arguments;
    // The menu's Quit, or the window's close button.
    const char* hook = "quit-when-shown";
    // The appearance stored in the settings; the desktop states none here (no portal).
    std::optional<std::string> appearance = std::nullopt;
    const char* scheme = "light";
  };
  const Case cases[] = {
      {{}},
      {{"--snapshot", "Dark", "window.png"}},
      {{"--snapshot", "dark"}},
      {{"--snapshot", "dark", "window.png", "more"}},
      {{"--connection-report", "more"}},
      {{}, "close-when-shown"},
      {{}, "quit-when-shown", "dark", "dark"},
      {{}, "quit-when-shown", "Dark", "light"},
  };
  for (const auto& c : cases) {
    std::string line = std::string(c.hook) + " " + c.appearance.value_or("-") + ":";
    for (const auto& a : c.arguments) line += " " + a;
    SCOPED_TRACE(line);
    UserWorld world;
    if (c.appearance) storeAppearance(world, *c.appearance);
    auto env = world.environment();
    env.push_back(std::string("HALCYRA_TOVEL_TEST_HOOK=") + c.hook);
    const auto result = runToEnd({.arguments = c.arguments,
                                  .environment = env,
                                  .workingDirectory = world.directory.path().string(),
                                  .executable = TOVEL_PROGRAM_UNDER_TEST});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto newline = result.out.find('\n');
    ASSERT_NE(newline, std::string::npos) << result.out;
    expectTheWindow(result.out.substr(0, newline));
    EXPECT_NE(result.out.find(std::string(" scheme=") + c.scheme + " "), std::string::npos) << result.out;
    // The quit went through the handshake with the model's routine.
    EXPECT_EQ(result.out.substr(newline + 1), std::string(modelQuit) + "\n" + terminating + "\n");
    EXPECT_FALSE(fs::exists(world.directory.path() / "window.png"));
  }
}

TEST(WindowModeTest, SigtermAndSigintQuitThroughTheModelsRoutine) {
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(number));
    UserWorld world;
    auto env = world.environment();
    env.push_back("HALCYRA_TOVEL_TEST_HOOK=report");
    Program program({.arguments = {}, .environment = env, .executable = TOVEL_PROGRAM_UNDER_TEST});
    const auto shown = program.readLine();
    ASSERT_TRUE(shown) << "the window was never shown";
    expectTheWindow(*shown);
    program.signal(number);
    EXPECT_EQ(program.readLine(), modelQuit);
    EXPECT_EQ(program.readLine(), terminating);
    // Ended by the application itself, not by the signal.
    EXPECT_EQ(program.finish(), 0) << program.err;
  }
}

// The program under test checks its own window and prints a line per check; then it
// quits as the menu does.
// `extra`: more of the environment.
Finished runWindowChecks(const UserWorld& world, const char* hook, bool secretService = false,
                         const std::vector<std::string>& extra = {}) {
  auto env = world.environment(true, true, secretService);
  env.push_back(std::string("HALCYRA_TOVEL_TEST_HOOK=") + hook);
  env.insert(env.end(), extra.begin(), extra.end());
  // The checks' program keeps a block that GLib allocated as it was loaded; its stack ends
  // inside GLib, so only this program's leak check lets blocks of GLib's own go.
  if (const char* source = std::getenv("TOVEL_SOURCE_DIR")) {
    for (auto& variable : env) {
      if (variable.starts_with("LSAN_OPTIONS=")) {
        variable = std::string("LSAN_OPTIONS=suppressions=") + source +
                   "/TovelApp/Main/leaks-of-the-window-checks.supp:print_suppressions=0";
      }
    }
  }
  return runToEnd({.arguments = {},
                   .environment = env,
                   .workingDirectory = world.directory.path().string(),
                   .withoutSystemService = ::geteuid() == 0,
                   .executable = TOVEL_PROGRAM_UNDER_TEST});
}

// "check NAME ok" and "check NAME failed: ..." by name; the colours line under "colours".
std::map<std::string, std::string> checkLines(const std::string& out) {
  std::map<std::string, std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    if (line.rfind("check ", 0) == 0) {
      const auto end = line.find(' ', 6);
      lines[line.substr(6, end - 6)] = line.substr(end + 1);
    } else if (line.rfind("colours ", 0) == 0) {
      lines["colours"] = line.substr(8);
    }
  }
  return lines;
}

// "entry=N menubar=N alert=N" as numbers.
std::map<std::string, double> colours(const std::string& line) {
  std::map<std::string, double> values;
  std::istringstream stream(line);
  for (std::string item; stream >> item;) {
    const auto equals = item.find('=');
    if (equals != std::string::npos) values[item.substr(0, equals)] = std::stod(item.substr(equals + 1));
  }
  return values;
}

TEST(WindowChecksTest, TheWindowAsAUserMeetsIt) {
  UserWorld world;
  // On a desktop's session bus, where the toolkit and its settings have one to reach.
  const auto result = runWindowChecks(world, "window-checks", true);
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = checkLines(result.out);
  for (const char* check :
       {"start-focus", "file-panel", "every-state-fits", "sheet-holds-the-keyboard", "focus-ring", "approval-prompt",
        "forget-from-remote-setup", "shop-row-focus", "sheet-keys", "lines-copied", "about", "list-in-sight",
        "toolkit-colours", "text-contrast", "row-keeps-focus", "rows-in-sight", "tab-reaches-rows", "focus-after-actions",
        "return-signs-in", "console-keys", "text-scale", "quit-from-a-row"}) {
    const auto found = lines.find(check);
    ASSERT_NE(found, lines.end()) << check << " did not run:\n" << result.out << result.err;
    EXPECT_EQ(found->second, "ok") << check;
  }
  // No layout the toolkit had to squeeze, no widget used after it had gone, and nothing
  // else the toolkit complains of but the desktop services (accessibility, dconf) that
  // the test's session bus does not have.
  EXPECT_EQ(result.err.find("CRITICAL"), std::string::npos) << result.err;
  std::istringstream err(result.err);
  for (std::string line; std::getline(err, line);) {
    if (line.find("WARNING") == std::string::npos) continue;
    EXPECT_NE(line.find("was not provided by any .service files"), std::string::npos) << line;
  }
  // In light appearance the toolkit's own widgets are light.
  ASSERT_TRUE(lines.contains("colours")) << result.out;
  for (const auto& [widget, luminance] : colours(lines.at("colours"))) EXPECT_GT(luminance, 150) << widget;
}

TEST(WindowChecksTest, DarkAppearanceDarkensTheToolkitsOwnWidgets) {
  UserWorld world;
  storeAppearance(world, "dark");
  const auto result = runWindowChecks(world, "colour-checks");
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = checkLines(result.out);
  ASSERT_TRUE(lines.contains("colours")) << result.out << result.err;
  EXPECT_EQ(lines.at("toolkit-colours"), "ok");
  EXPECT_EQ(lines.at("text-contrast"), "ok");
  const auto measured = colours(lines.at("colours"));
  for (const char* widget : {"entry", "menubar", "alert"}) {
    ASSERT_TRUE(measured.contains(widget)) << lines.at("colours");
    EXPECT_GE(measured.at(widget), 0) << widget;
    EXPECT_LT(measured.at(widget), 100) << widget << ": " << lines.at("colours");
  }
}

TEST(WindowChecksTest, AHighContrastThemeStrengthensEveryText) {
  for (const char* appearance : {"light", "dark"}) {
    SCOPED_TRACE(appearance);
    UserWorld world;
    storeAppearance(world, appearance);
    const auto result = runWindowChecks(world, "colour-checks", false, {"GTK_THEME=HighContrast"});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto lines = checkLines(result.out);
    ASSERT_TRUE(lines.contains("text-contrast")) << result.out << result.err;
    EXPECT_EQ(lines.at("text-contrast"), "ok");
    // Measured against the enhanced ratio: the theme was the high-contrast one.
    EXPECT_NE(result.out.find(" least=7.0"), std::string::npos) << result.out;
  }
}

// An accessibility bus of the test's own with the registry of its applications, as the
// desktop runs one for its screen reader.
class AccessibilityBus {
 public:
  static constexpr const char* registry = "/usr/libexec/at-spi2-registryd";

  explicit AccessibilityBus(const fs::path& directory) {
    const auto config = directory / "accessibility-bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>accessibility</type><listen>unix:path="
                          << (directory / "accessibility-bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = std::make_unique<Program>(Program::Options{
        .arguments = {"--config-file=" + config.string(), "--nofork", "--print-address=1"},
        .environment = {},
        .executable = "/usr/bin/dbus-daemon"});
    // Listening once it says where.
    address_ = daemon_->readLine().value_or("");
    if (address_.empty()) return;
    registry_ = std::make_unique<Program>(Program::Options{
        .arguments = {}, .environment = {"AT_SPI_BUS_ADDRESS=" + address_}, .executable = registry});
    const auto waited = runToEnd({.arguments = {"wait", "--address", address_, "--timeout", "20",
                                                "org.a11y.atspi.Registry"},
                                  .environment = {},
                                  .executable = "/usr/bin/gdbus"});
    if (waited.status != 0) address_.clear();
  }
  ~AccessibilityBus() {
    registry_.reset();
    daemon_.reset();
  }

  // Empty when the bus or its registry did not come up.
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Program> daemon_;
  std::unique_ptr<Program> registry_;
  std::string address_;
};

TEST(WindowChecksTest, AScreenReaderHearsNamedStopsInOrderTheSelectedRowTheSheetAndEachStatus) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus of the test's own";
  if (!fs::exists(AccessibilityBus::registry)) GTEST_SKIP() << "no accessibility registry (at-spi2-core)";
  UserWorld world;
  AccessibilityBus bus(world.directory.path());
  ASSERT_FALSE(bus.address().empty()) << "the accessibility bus and its registry did not come up";
  // With the session bus, as on a desktop: the toolkit names its application's objects
  // by the application's name there.
  const auto result = runWindowChecks(world, "accessibility-checks", true, {"AT_SPI_BUS_ADDRESS=" + bus.address()});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = checkLines(result.out);
  for (const char* check : {"accessible-names", "tab-stops", "alt-letters", "selected-row-heard", "sheet-heard-as-a-dialog", "status-heard",
                            "tree-outlives-the-console"}) {
    ASSERT_TRUE(lines.contains(check)) << check << " did not run:\n" << result.out << result.err;
    EXPECT_EQ(lines.at(check), "ok") << check << "; the checks heard:\n" << result.out;
  }
  // On a desktop's buses the toolkit has nothing to complain of.
  EXPECT_EQ(result.err.find("CRITICAL"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("WARNING"), std::string::npos) << result.err;
}

// Every item of the program's own kind in the session's Secret Service; none when it
// cannot be asked.
std::optional<int> storedSecrets() {
  GError* error = nullptr;
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  GList* items =
      secret_service_search_sync(nullptr, &libsecretSchema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) {
    g_error_free(error);
    return std::nullopt;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

TEST(ModelJourneyTest, AnUnfinishedRemoteSetupForgottenLeavesNoRecordSecretOrKey) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !storedSecrets()) {
    GTEST_SKIP() << "no Secret Service of the test's own";
  }
  ASSERT_EQ(storedSecrets(), 0);
  UserWorld world;
  const auto result = runWindowChecks(world, "remote-setup-journey", true);
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = checkLines(result.out);
  ASSERT_TRUE(lines.contains("remote-setup-journey")) << result.out << result.err;
  EXPECT_EQ(lines.at("remote-setup-journey"), "ok");

  const auto root = world.data() / "Halcyra Tovel" / "Client";
  EXPECT_EQ(testsupport::directoryEntries(root / "Remote Enrollment"), std::set<std::string>{});
  std::ifstream ledger(root / "pairings.json");
  const auto stored = nlohmann::json::parse(ledger, nullptr, false);
  EXPECT_EQ(stored.value("registrations", nlohmann::json()), nlohmann::json::array()) << stored;
  EXPECT_EQ(stored.value("sites", nlohmann::json()), nlohmann::json::array()) << stored;
  // Neither device key nor the invitation's capability secret.
  EXPECT_EQ(storedSecrets(), 0);
}

TEST(ModelJourneyTest, AnUnansweredApprovalPromptEndsWithItsWaitAndNeverStandsTwice) {
  UserWorld world;
  const auto result = runWindowChecks(world, "approval-journey");
  EXPECT_EQ(result.status, 0) << result.err;
  const auto lines = checkLines(result.out);
  ASSERT_TRUE(lines.contains("approval-journey")) << result.out << result.err;
  EXPECT_EQ(lines.at("approval-journey"), "ok");
}

TEST(InstalledProgramTest, CarriesNoTestHook) {
  // Read in one piece and searched in one call for each mark: the sanitized program is a
  // few hundred megabytes, which byte-wise reading and a sanitizer check per memchr of a
  // string search take minutes over.
  std::ifstream file(TOVEL_EXECUTABLE, std::ios::binary | std::ios::ate);
  ASSERT_TRUE(file);
  std::string bytes(static_cast<std::size_t>(file.tellg()), '\0');
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file);
  ASSERT_GT(bytes.size(), 0u);
  for (const std::string_view mark : {"HALCYRA_TOVEL_TEST_HOOK", "quit-when-shown", "window-checks", "-journey"}) {
    EXPECT_EQ(::memmem(bytes.data(), bytes.size(), mark.data(), mark.size()), nullptr) << mark;
  }
}

}  // namespace
}  // namespace tovel
