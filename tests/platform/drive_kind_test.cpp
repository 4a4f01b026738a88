// The network file-system test: which mount holds a path, which FUSE types
// reach another machine, and the real probe on local folders.
#include "platform/drive_kind.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace talmira::platform {
namespace {

// Each row gives the mount point in its fifth field and the file-system type after the lone dash.
// The doubled backslash leaves a literal \040 in the text, which is how mountinfo writes a space.
constexpr const char* kMountinfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:5 / /proc rw,nosuid - proc proc rw\n"
    "40 22 0:40 / /mnt/nas rw,relatime shared:20 - nfs4 nas:/export rw,vers=4.2\n"
    "41 22 0:41 / /home/user/remote rw,nosuid,nodev - fuse.sshfs user@host:/ rw,user_id=0\n"
    "42 22 0:42 / /mnt/with\\040blank rw - cifs //srv/share rw\n"
    "43 40 0:43 / /mnt/nas/local rw - ext4 /dev/sdb1 rw\n"
    "44 22 0:44 / /run/user/0/doc rw - fuse.portal portal rw\n";

// /mnt/nas/local/x lies under /, /mnt/nas and /mnt/nas/local, so the longest gives ext4.
// /mnt/nasty/x only shares letters with /mnt/nas and falls back to /. Escapes are decoded in the
// table but not in the queried path.
TEST(MountType, LongestCoveringMountPoint) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/", "ext4"},
      {"/home/user/file.xlsx", "ext4"},
      {"/proc/1/status", "proc"},
      {"/mnt/nas", "nfs4"},
      {"/mnt/nas/Цены.xlsx", "nfs4"},
      {"/mnt/nasty/x", "ext4"},
      {"/mnt/nas/local/x", "ext4"},
      {"/home/user/remote/a/b", "fuse.sshfs"},
      {"/mnt/with blank/x", "cifs"},
      {"/mnt/with\\040blank/x", "ext4"},
  };
  for (const Case& c : cases) EXPECT_EQ(mount_type_for(kMountinfo, c.path), c.type) << c.path;
  // With no usable row, not even / covers the path, so the type is empty.
  EXPECT_EQ(mount_type_for("", "/x"), "");
  EXPECT_EQ(mount_type_for("garbage line\n", "/x"), "");
}

TEST(MountType, NetworkFuseTypes) {
  for (const char* t : {"fuse.sshfs", "fuse.rclone", "fuse.gvfsd-fuse"}) EXPECT_TRUE(is_network_fuse_type(t)) << t;
  // A listed name must match whole: fuse.sshfsx is refused though it starts with fuse.sshfs.
  for (const char* t : {"fuse.portal", "fuse", "fuse.ntfs-3g", "ext4", "fuse.sshfsx"})
    EXPECT_FALSE(is_network_fuse_type(t)) << t;
}

// These calls read the machine's real mounts, so the temporary folder and / must be on local
// disks.
TEST(NetworkFilesystem, LocalFoldersAreLocal) {
  testing::TempDir dir;
  EXPECT_FALSE(on_network_filesystem(dir.path().string()));
  // None of these components exist, yet the path must still get an answer.
  EXPECT_FALSE(on_network_filesystem((dir / "нет/такого/файла.xlsx").string()));
  EXPECT_FALSE(on_network_filesystem("/"));
}

}  // namespace
}  // namespace talmira::platform
