/*
 * Decides whether a path lies on a network file system, even when the path does not exist yet. The
 * file system's magic number settles most cases; FUSE shares one number among local and remote
 * file systems, so there the type name from the mount table decides. Whatever cannot be determined
 * counts as not network.
 */
#include "platform/drive_kind.h"

#include <sys/statfs.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace talmira::platform {

namespace {

constexpr std::array<unsigned long, 12> kNetworkMagic = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // kAFS
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x73757245,  // Coda
    0x564C,      // NCP
    0x47504653,  // GPFS
    0x0BD00BD0,  // Lustre
};
constexpr unsigned long kFuseMagic = 0x65735546;

// Unescapes the octal escapes (\040 and the like) of a mountinfo field.
std::string unescape(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs three octal digits after the backslash: \040 gives 0*64 + 4*8 + 0 = 32, a space.
    // Anything else is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

bool covers(std::string_view mount_point, std::string_view path) {
  if (mount_point == "/") return !path.empty() && path.front() == '/';
  if (path.substr(0, mount_point.size()) != mount_point) return false;
  // The match must end at a component boundary: /mnt/a covers /mnt/a/x but not /mnt/ab.
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string mount_type_for(std::string_view mountinfo, std::string_view path) {
  // The longest covering mount point wins: for /mnt/a/x, /mnt/a (6 characters) beats / (1). The
  // result stays empty when none covers the path.
  std::string best_type;
  std::size_t best_len = 0;
  bool found = false;
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', pos);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(pos, end - pos);
    pos = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      std::size_t sp = line.find(' ', i);
      if (sp == std::string_view::npos) sp = line.size();
      fields.push_back(line.substr(i, sp - i));
      i = sp + 1;
    }
    if (fields.size() < 7) continue;
    // The optional fields vary in number, so the type is found relative to the "-" that ends them,
    // searched from index 6.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    std::string mount_point = unescape(fields[4]);
    if (!covers(mount_point, path)) continue;
    // Later lines stack over earlier ones on the same mount point.
    if (!found || mount_point.size() >= best_len) {
      best_len = mount_point.size();
      best_type = std::string(fields[dash + 1]);
      found = true;
    }
  }
  return best_type;
}

bool is_network_fuse_type(std::string_view fstype) {
  static constexpr std::array<std::string_view, 9> kTypes = {
      "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse", "fuse.gvfsd-fuse",
      "fuse.davfs", "fuse.curlftpfs", "fuse.smbnetfs", "fuse.glusterfs"};
  for (std::string_view t : kTypes)
    if (fstype == t) return true;
  return false;
}

bool on_network_filesystem(const std::string& path) {
  std::string probe = path;
  struct statfs st {};
  while (true) {
    if (statfs(probe.c_str(), &st) == 0) break;
    // Only a missing component justifies trying the parent; other errors end the search.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    std::size_t slash = probe.rfind('/');
    if (slash == std::string::npos || probe == "/") return false;
    // Drops the last component: /mnt/new/f becomes /mnt/new, then /mnt. The slash at index 0 is
    // kept so that /f leads to the root.
    probe = slash == 0 ? "/" : probe.substr(0, slash);
  }
  // Where f_type is a signed 32-bit value, 0xFF534D42 would be sign-extended by the cast; the mask
  // keeps it comparable with the table.
  auto magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
  for (unsigned long m : kNetworkMagic)
    if (magic == m) return true;
  if (magic == kFuseMagic) return is_network_fuse_type(mount_type_for(read_mountinfo(), probe));
  return false;
}

}  // namespace talmira::platform
