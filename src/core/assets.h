// The embedded front end: every file of the front-end build, stored as one
// brotli stream each, plus the SHA-256 hashes of its scripts for the content
// security policy. The table is generated at build time (see the asset
// packer under tools/) and is constant for the life of the program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell_types.h"

namespace talmira {

struct EmbeddedAsset {
  std::string_view path;  // begins with "/"
  const unsigned char* data;  // brotli stream
  std::size_t size;
};

struct PageHashes {
  std::string_view path;                 // an HTML page
  const std::string_view* hashes;        // its inline scripts' hashes
  std::size_t count;
};

struct AssetTable {
  const EmbeddedAsset* entries;  // sorted by path, byte-wise
  std::size_t count;
  const std::string_view* script_hashes;  // "'sha256-…'" of every script file
  std::size_t script_hash_count;
  const PageHashes* pages;  // sorted by path
  std::size_t page_count;

  const EmbeddedAsset* find(std::string_view path) const;
  const PageHashes* page(std::string_view path) const;
};

// The table compiled from the front-end build (defined by the generated
// source; linked into the executables only).
const AssetTable& embedded_assets();

using platform::ServedAsset;

// The content type for a path, by its extension.
std::string content_type_for(std::string_view path);

// Decompresses one brotli stream; nothing when it is damaged.
std::optional<std::string> brotli_decode(const unsigned char* data, std::size_t size);

// Answers a request for `path`: the entry itself, else path + ".html", else
// "/index.html". Nothing when none of them is in the table or the stream is
// damaged. HTML pages carry the policy built by content_security_policy().
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view path);

// The production policy with the script hashes and the page's own hashes
// added to script-src.
std::string content_security_policy(const AssetTable& table, std::string_view page_path);

}  // namespace talmira
