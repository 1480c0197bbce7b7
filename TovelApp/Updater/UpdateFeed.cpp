#include "TovelApp/Updater/UpdateFeed.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <string_view>

namespace tovel {
namespace {

struct DocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
struct TextDeleter {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

bool named(const xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && node->ns == nullptr &&
         std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

const xmlNode* onlyChild(const xmlNode* parent, std::string_view name) {
  const xmlNode* found = nullptr;
  for (const xmlNode* child = parent->children; child; child = child->next) {
    if (!named(child, name)) continue;
    if (found) return nullptr;
    found = child;
  }
  return found;
}

std::optional<std::string> textOf(const xmlNode* node) {
  if (!node) return std::nullopt;
  std::unique_ptr<xmlChar, TextDeleter> text(xmlNodeGetContent(node));
  if (!text) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(text.get()));
}

std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  std::unique_ptr<xmlChar, TextDeleter> value(xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name)));
  if (!value) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(value.get()));
}

std::optional<std::uint64_t> decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::vector<std::uint64_t> buildParts(const std::string& text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto dot = std::min(text.find('.', start), text.size());
    parts.push_back(decimal(text.substr(start, dot - start)).value_or(0));
    start = dot + 1;
  }
  return parts;
}

UpdateItem itemFrom(const xmlNode* node, std::string version) {
  UpdateItem item;
  item.version = std::move(version);
  item.shortVersion = textOf(onlyChild(node, "shortVersion"));
  if (const xmlNode* enclosure = onlyChild(node, "enclosure")) {
    item.fileURL = attribute(enclosure, "url");
    item.length = decimal(attribute(enclosure, "length"));
    item.signature = attribute(enclosure, "edSignature");
  }
  return item;
}

}  // namespace

bool isBuildNumber(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto dot = std::min(text.find('.', start), text.size());
    const auto part = text.substr(start, dot - start);
    if (part.empty() || part.size() > 18) return false;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    start = dot + 1;
  }
  return true;
}

int compareBuildNumbers(const std::string& a, const std::string& b) {
  auto left = buildParts(a);
  auto right = buildParts(b);
  const auto size = std::max(left.size(), right.size());
  left.resize(size, 0);
  right.resize(size, 0);
  if (left < right) return -1;
  return left == right ? 0 : 1;
}

std::optional<std::vector<UpdateItem>> parseUpdateFeed(halcyra::ByteSpan document) {
  if (document.empty() || document.size() > maximumUpdateFeedBytes) return std::nullopt;
  xmlInitParser();
  // No network, no entity substitution, no document type: a feed is plain elements.
  std::unique_ptr<xmlDoc, DocumentDeleter> parsed(
      xmlReadMemory(reinterpret_cast<const char*>(document.data()), static_cast<int>(document.size()), nullptr,
                    nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!parsed || parsed->intSubset || parsed->extSubset) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(parsed.get());
  if (!root || !named(root, "rss")) return std::nullopt;
  const xmlNode* channel = onlyChild(root, "channel");
  if (!channel) return std::nullopt;
  std::vector<UpdateItem> items;
  for (const xmlNode* node = channel->children; node; node = node->next) {
    if (!named(node, "item")) continue;
    auto version = textOf(onlyChild(node, "version"));
    if (!version || !isBuildNumber(*version)) continue;
    items.push_back(itemFrom(node, std::move(*version)));
  }
  return items;
}

std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items, const std::string& running) {
  const UpdateItem* newest = nullptr;
  for (const auto& item : items) {
    if (compareBuildNumbers(item.version, running) <= 0) continue;
    if (!newest || compareBuildNumbers(item.version, newest->version) > 0) newest = &item;
  }
  if (!newest) return std::nullopt;
  return *newest;
}

}  // namespace tovel
