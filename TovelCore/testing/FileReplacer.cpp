/*
 * A worker thread writes the texts in turn to a sibling temporary file and renames it over the
 * target, while an atomic counter wakes whoever waits for the first swap.
 */
#include "TovelCore/testing/FileReplacer.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "TovelCore/testing/StorageFiles.h"

namespace tovel::testsupport {

FileReplacer::FileReplacer(std::filesystem::path file, std::vector<std::string> texts)
    : file_(std::move(file)), texts_(std::move(texts)) {
  if (texts_.empty()) throw std::invalid_argument("FileReplacer needs a text");
  // Started only after the texts are known to be non-empty, because run() takes a remainder by
  // their count.
  thread_ = std::thread([this] { run(); });
}

FileReplacer::~FileReplacer() {
  stopping_ = true;
  thread_.join();
}

void FileReplacer::awaitFirstReplacement() const {
  while (replacements_.load() == 0) replacements_.wait(0);
}

void FileReplacer::run() {
  const auto temporary = file_.parent_path() / (".replacer-" + file_.filename().string());
  for (std::size_t next = 0; !stopping_.load(); next = (next + 1) % texts_.size()) {
    writeFileText(temporary, texts_[next]);
    if (std::rename(temporary.c_str(), file_.c_str()) != 0) throw std::runtime_error("rename failed");
    replacements_.fetch_add(1);
    replacements_.notify_all();
  }
}

}  // namespace tovel::testsupport
