// Whether a path lies on a network file system.
#pragma once

#include <string>
#include <string_view>

namespace talmira::platform {

// True when the file system holding the path (or, for a path that does not
// exist, its nearest existing ancestor) is a network one: NFS, SMB/CIFS,
// AFS, Ceph, 9P, Coda, or a FUSE mount of a network type (sshfs, rclone,
// s3fs, gvfs, ...). An unknown answer (nothing can be asked) is false.
bool on_network_filesystem(const std::string& path);

// The file-system type of the mount that holds `path`, from the text of
// /proc/self/mountinfo: the longest mount point that is the path or one of
// its ancestors. Empty when none matches.
std::string mount_type_for(std::string_view mountinfo, std::string_view path);

// True for the FUSE subtypes (e.g. "fuse.sshfs") that reach another machine.
bool is_network_fuse_type(std::string_view fstype);

}  // namespace talmira::platform
