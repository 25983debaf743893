// key_file.hpp: the computer's push signing key, kept in the data folder as 64 hex digits
// (mode 0600) and made once, on the first start with push on. A file that does not read is
// never replaced: the phones registered against its key would all stop verifying.
#pragma once

#include <filesystem>

#include "core/error.hpp"
#include "daemon/push/crypto.hpp"

namespace yw::store {
class Store;
}  // namespace yw::store

namespace yw::daemon::push {

// The seed stored in `key_file`, or a new one written there.
Result<Key32> init_sender(const std::filesystem::path& key_file, const store::Store& store);

}  // namespace yw::daemon::push
