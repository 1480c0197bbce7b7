/*
 * Awaits real GIO calls through gAsync and checks how each kind of ending reaches the coroutine: a
 * result, a cancellation and a GError. Each test owns a private main context, and the coroutine
 * moves on only while the test drives that context with drain, iterateUntil or runToCompletion.
 * The tests spawn or run a task, let its call start, cause the ending and then look at what the
 * task left behind. The first two tests read from a pipe, so the test itself decides when data
 * arrives.
 */
#include <unistd.h>

#include <memory>
#include <string>

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>

#include "TovelMac/Runtime/GAsync.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"

namespace tovel::co {
namespace {

// A pipe whose read end is a GIO stream: a real asynchronous call that completes only
// when the test writes.
class PipeStream {
 public:
  PipeStream() {
    EXPECT_EQ(pipe(descriptors_), 0);
    // TRUE hands the read descriptor to the stream, which closes it. That is why the destructor
    // closes the write end alone.
    stream_ = g_unix_input_stream_new(descriptors_[0], TRUE);
  }
  ~PipeStream() {
    g_object_unref(stream_);
    if (descriptors_[1] >= 0) close(descriptors_[1]);
  }
  PipeStream(const PipeStream&) = delete;
  PipeStream& operator=(const PipeStream&) = delete;

  // ASSERT_EQ returns from the function on failure, so this has to return void.
  void write(const std::string& text) { ASSERT_EQ(::write(descriptors_[1], text.data(), text.size()), ssize_t(text.size())); }
  GInputStream* stream() const { return stream_; }

 private:
  int descriptors_[2] = {-1, -1};
  GInputStream* stream_ = nullptr;
};

// Returns whatever the first read delivers, at most 64 bytes: after write("hello") that is 5
// bytes, without waiting for more. The caller keeps `stream` alive until the task has ended.
Task<std::string> readSome(GInputStream* stream) {
  co_return co_await gAsync<std::string>(
      [stream](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_input_stream_read_bytes_async(stream, 64, G_PRIORITY_DEFAULT, cancellable, callback, data);
      },
      [stream](GObject*, GAsyncResult* result) {
        GError* error = nullptr;
        GBytes* bytes = g_input_stream_read_bytes_finish(stream, result, &error);
        // Has to come before `bytes` is used, because the finish function returns null when it
        // sets the error.
        throwIfError(error);
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        std::string text(data, size);
        // The finish function gave this reference to the caller; `text` already holds its own copy
        // of the bytes.
        g_bytes_unref(bytes);
        return text;
      });
}

TEST(GAsync, ResumesWithTheResultOfTheFinishFunction) {
  PrivateMainContext main;
  PipeStream pipe;
  std::string received;
  // The stream and the output are parameters, not captures: parameters live in the coroutine
  // frame, while this temporary lambda is gone after the statement.
  TaskHandle reader = spawn(main.get(), [](GInputStream* stream, std::string& out) -> Task<void> {
    out = co_await readSome(stream);
  }(pipe.stream(), received));
  drain(main.get());
  // Nothing has been written yet, so an unfinished task shows that it is really suspended on the
  // read.
  EXPECT_FALSE(reader.isFinished());
  pipe.write("hello");
  iterateUntil(main.get(), [&] { return reader.isFinished(); });
  EXPECT_EQ(received, "hello");
}

TEST(GAsync, CancellingTheTaskCancelsTheCallWithTheCancellationError) {
  PrivateMainContext main;
  PipeStream pipe;
  std::string outcome;
  TaskHandle reader = spawn(main.get(), [](GInputStream* stream, std::string& out) -> Task<void> {
    try {
      out = co_await readSome(stream);
    } catch (const CancellationError&) {
      out = "cancelled";
    }
  }(pipe.stream(), outcome));
  // Lets the read start before the cancel. A stop requested earlier would make await_suspend
  // return at once, and the GCancellable would never be exercised.
  drain(main.get());
  // Nothing is ever written to the pipe, so the cancel alone can end the read. It fails with
  // G_IO_ERROR_CANCELLED, which await_resume turns into CancellationError because a stop was
  // requested.
  reader.cancel();
  iterateUntil(main.get(), [&] { return reader.isFinished(); });
  EXPECT_EQ(outcome, "cancelled");
}

TEST(GAsync, AFailedCallThrowsItsGError) {
  PrivateMainContext main;
  auto open = []() -> Task<void> {
    // Held in the coroutine frame, so the raw pointer that both lambdas capture stays valid across
    // the suspension.
    std::unique_ptr<GFile, decltype(&g_object_unref)> owned(
        g_file_new_for_path("/nonexistent/halcyra-tovel-runtime-test"), g_object_unref);
    GFile* file = owned.get();
    co_await gAsync<void>(
        [file](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          g_file_read_async(file, G_PRIORITY_DEFAULT, cancellable, callback, data);
        },
        [file](GObject*, GAsyncResult* result) {
          GError* error = nullptr;
          GFileInputStream* stream = g_file_read_finish(file, result, &error);
          if (stream != nullptr) g_object_unref(stream);
          throwIfError(error);
        });
  };
  try {
    runToCompletion(main.get(), open());
    FAIL() << "the read succeeded";
  } catch (const GLibError& error) {
    // No stop was requested, so await_resume rethrows the GLibError unchanged. The domain is the
    // text of the G_IO_ERROR quark.
    EXPECT_EQ(error.domain(), "g-io-error-quark");
    EXPECT_EQ(error.code(), G_IO_ERROR_NOT_FOUND);
  }
}

}  // namespace
}  // namespace tovel::co
