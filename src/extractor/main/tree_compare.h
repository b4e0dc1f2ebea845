// Whether two folder trees hold the same thing.
//
// Two trees are the same when they hold the same names with the same kinds, regular files with
// equal bytes and symbolic links with equal texts. Permission bits, owners, times and hard-link
// identity are not compared, so a plain copy of a tree is the same as the tree. An entry that is
// neither a folder, a regular file nor a link (a device, a pipe, a socket) makes the trees differ:
// no bundle holds one. Nothing on disk changes and no symbolic link is followed.
//
// The walk is depth first without recursion and keeps a few descriptors open whatever the depth:
// it holds only the two folders it is comparing and climbs back through "..", checking that it
// arrives in the folder it came down from (Unexpected otherwise: a folder moved during the walk).
#pragma once

#include "base/result.h"
#include "platform/io_context.h"

namespace extractor {

// firstRoot and secondRoot are open handles on the two trees' root folders; they stay open.
// False at the first difference; errors of the I/O context pass up unchanged.
base::Result<bool> sameTree(platform::IoContext& io, int firstRoot, int secondRoot);

}  // namespace extractor
