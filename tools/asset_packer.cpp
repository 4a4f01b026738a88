// Build step: packs a front-end build folder into a C++ source holding the
// embedded asset table (one brotli stream per file, 22-bit window), the
// SHA-256 hashes of its script files and the per-page inline-script hashes.
//
//   asset_packer <build folder> <output.cpp>
//
// The output is written only when its text differs from what is there.
// Fails (exit 1, message on stderr) when the folder or its index.html is
// missing, or when an HTML file holds an inline script: the page's policy
// admits scripts by file only.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Whether the tag text ("<script ...>") carries a src attribute.
bool has_src_attribute(const std::string& tag) {
  std::size_t pos = 7;  // after "<script"
  while (pos < tag.size()) {
    while (pos < tag.size() && (isspace(static_cast<unsigned char>(tag[pos])) || tag[pos] == '/')) ++pos;
    std::size_t start = pos;
    while (pos < tag.size() && !isspace(static_cast<unsigned char>(tag[pos])) && tag[pos] != '=' && tag[pos] != '>' &&
           tag[pos] != '/')
      ++pos;
    std::string name = tag.substr(start, pos - start);
    if (name.empty()) {
      ++pos;
      continue;
    }
    if (name == "src") return true;
    while (pos < tag.size() && isspace(static_cast<unsigned char>(tag[pos]))) ++pos;
    if (pos < tag.size() && tag[pos] == '=') {
      ++pos;
      while (pos < tag.size() && isspace(static_cast<unsigned char>(tag[pos]))) ++pos;
      if (pos < tag.size() && (tag[pos] == '"' || tag[pos] == '\'')) {
        char q = tag[pos++];
        while (pos < tag.size() && tag[pos] != q) ++pos;
        ++pos;
      } else {
        while (pos < tag.size() && !isspace(static_cast<unsigned char>(tag[pos])) && tag[pos] != '>') ++pos;
      }
    }
  }
  return false;
}

// The first inline script of an HTML text, described; empty when none.
std::string find_inline_script(const std::string& html) {
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    char after = pos + 7 < low.size() ? low[pos + 7] : '>';
    if (!(isspace(static_cast<unsigned char>(after)) || after == '>' || after == '/')) {
      pos += 7;
      continue;
    }
    std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) return "unterminated <script> tag";
    std::string tag = low.substr(pos, tag_end - pos);
    std::size_t close = low.find("</script", tag_end);
    std::string body = html.substr(tag_end + 1, (close == std::string::npos ? html.size() : close) - tag_end - 1);
    bool blank = std::all_of(body.begin(), body.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); });
    if (!has_src_attribute(tag) || !blank) return "inline script at byte " + std::to_string(pos);
    pos = close == std::string::npos ? low.size() : close + 8;
  }
  return {};
}

std::string compress(const std::string& bytes) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (out_size == 0) out_size = bytes.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(out_size);
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

struct File {
  std::string path;  // "/..."
  std::string compressed;
  bool script = false;
  bool html = false;
  std::string hash;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: asset_packer <build folder> <output.cpp>\n";
    return 2;
  }
  fs::path root = argv[1];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "asset_packer: front-end build folder " << root << " is missing; build the front end first\n";
    return 1;
  }
  if (!fs::is_regular_file(root / "index.html", ec)) {
    std::cerr << "asset_packer: " << (root / "index.html") << " is missing\n";
    return 1;
  }
  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File f;
    f.path = "/" + fs::relative(it->path(), root).generic_string();
    std::string bytes = read_all(it->path());
    std::string low = lower(f.path);
    f.script = ends_with(low, ".js") || ends_with(low, ".mjs");
    f.html = ends_with(low, ".html") || ends_with(low, ".htm");
    if (f.html) {
      std::string why = find_inline_script(bytes);
      if (!why.empty()) {
        std::cerr << "asset_packer: " << f.path << ": " << why << "; scripts must be separate files\n";
        return 1;
      }
    }
    if (f.script) f.hash = sha256_source(bytes);
    f.compressed = compress(bytes);
    if (f.compressed.empty() && !bytes.empty()) {
      std::cerr << "asset_packer: cannot compress " << f.path << "\n";
      return 1;
    }
    files.push_back(std::move(f));
  }
  if (ec) {
    std::cerr << "asset_packer: cannot list " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });

  std::ostringstream out;
  out << "// Generated by asset_packer from the front-end build. Do not edit.\n"
         "#include \"core/assets.h\"\n\nnamespace talmira {\nnamespace {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "const unsigned char kData" << i << "[] = {";
    for (std::size_t j = 0; j < files[i].compressed.size(); ++j) {
      if (j % 24 == 0) out << "\n";
      out << static_cast<unsigned>(static_cast<unsigned char>(files[i].compressed[j])) << ",";
    }
    out << "0};\n";
  }
  out << "const EmbeddedAsset kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    out << "  {" << cpp_string(files[i].path) << ", kData" << i << ", " << files[i].compressed.size() << "},\n";
  out << "};\nconst std::string_view kScriptHashes[] = {\n";
  std::size_t nhash = 0;
  for (const File& f : files)
    if (f.script) {
      out << "  " << cpp_string(f.hash) << ",\n";
      ++nhash;
    }
  if (nhash == 0) out << "  \"\",\n";
  out << "};\nconst PageHashes kPages[] = {\n";
  std::size_t npages = 0;
  for (const File& f : files)
    if (f.html) {
      out << "  {" << cpp_string(f.path) << ", nullptr, 0},\n";
      ++npages;
    }
  out << "};\n}  // namespace\n\nconst AssetTable& embedded_assets() {\n"
         "  static const AssetTable table{kEntries, "
      << files.size() << ", kScriptHashes, " << nhash << ", kPages, " << npages
      << "};\n  return table;\n}\n\n}  // namespace talmira\n";

  fs::path target = argv[2];
  // An unchanged table is left as it is, with its time: the build does not
  // compile it again nor relink what holds it when the page's files were only
  // written anew with the same bytes.
  if (fs::is_regular_file(target, ec) && read_all(target) == out.str()) return 0;
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << out.str();
    if (!o) {
      std::cerr << "asset_packer: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::cerr << "asset_packer: cannot write " << target << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
