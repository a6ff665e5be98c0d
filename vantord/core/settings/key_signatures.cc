// SPDX-License-Identifier: MIT
#include "vantord/core/settings/key_signatures.h"

#include <cstring>
#include <string>

#include "vantord/core/settings/keys.h"
#include "vantord/core/zd_log/zd_log.h"
#include "vantord/digest/bytes.h"
#include "vantord/digest/encoding.h"
#include "vantord/digest/md5.h"

using digest_bytes::secure_zero;

namespace {

// A copy of the keys for one operation, wiped when it goes.
struct HeldKeys {
  DaemonKeys k = daemon_keys();
  HeldKeys() = default;
  HeldKeys(const HeldKeys&) = delete;
  HeldKeys& operator=(const HeldKeys&) = delete;
  ~HeldKeys() {
    // The wipe covers just the strings listed here, so a new key field in DaemonKeys has to be
    // added to the list.
    for (std::string* s : {&k.device_sign_key, &k.package_sign_key, &k.uuid_key, &k.uuid_salt, &k.oauth_client_id,
                           &k.oauth_client_secret})
      secure_zero(s->data(), s->size());
  }
};

bool key_present(const char* who, int line, const std::string& key, const char* name) {
  if (!key.empty()) return true;
  zd_log_error(who, line, "%s missing", name);
  return false;
}

// Whether first + second is present and within `limit` characters; logs a refusal.
bool message_fits(const char* who, int line, const char* first, const char* second, size_t limit) {
  if (!first || !second) {
    zd_log_error(who, line, "message text absent");
    return false;
  }
  const size_t len = std::strlen(first) + std::strlen(second);
  // The limit applies to both texts together: with a limit of 10, lengths 6 and 4 pass, 6 and 5 do
  // not.
  if (len > limit) {
    zd_log_error(who, line, "message of %zu characters over the limit of %zu", len, limit);
    return false;
  }
  return true;
}

// The recipes with a key taken as it is from the key file: refuses an absent output, an over-
// limit message and a missing key, else signs first + second.
int sign_with_stored_key(const char* who, std::string DaemonKeys::*field, const char* key_name, size_t limit,
                         const char* first, const char* second, char* out, size_t out_size) {
  if (!out || !message_fits(who, __LINE__, first, second, limit)) return -1;
  HeldKeys keys;
  // Refers into the held copy, so it is valid only while `keys` lives; the member pointer lets one
  // body serve different keys.
  const std::string& key = keys.k.*field;
  if (!key_present(who, __LINE__, key, key_name)) return -1;
  sign_texts(key, first, second, out, out_size);
  return 0;
}

}  // namespace

int sign_request(int kind, const char* first, const char* second, char* out, size_t out_size) {
  if (kind != 1) return -1;
  return sign_with_stored_key(__func__, &DaemonKeys::device_sign_key, "device signing key", kSignRequestMessageMax,
                              first, second, out, out_size);
}

// The signing key is the stored key followed directly by the device id: "K1" and "D7" give "K1D7".
int sign_with_devid(const char* device_id, const char* first, const char* second, char* out, size_t out_size) {
  if (!device_id || !out) return -1;
  if (!message_fits(__func__, __LINE__, first, second, kDevidMessageMax)) return -1;
  HeldKeys keys;
  const std::string& base = keys.k.device_sign_key;
  if (!key_present(__func__, __LINE__, base, "device signing key")) return -1;
  const size_t id_len = std::strlen(device_id);
  // Must precede the copies below, which have no bounds of their own. A sum equal to kDevidKeyMax
  // fits, because the key is passed by length and needs no terminator.
  if (id_len > kDevidMax || base.size() + id_len > kDevidKeyMax) {
    zd_log_error(__func__, __LINE__, "device id of %zu characters too long for the key", id_len);
    return -1;
  }
  char key[kDevidKeyMax];
  std::memcpy(key, base.data(), base.size());
  std::memcpy(key + base.size(), device_id, id_len);
  sign_texts(std::string_view(key, base.size() + id_len), first, second, out, out_size);
  // HeldKeys wipes only its own strings, so this joined copy on the stack is cleared separately.
  secure_zero(key, sizeof key);
  return 0;
}

int sign_file_digest(const char* first, const char* second, char* out, size_t out_size) {
  return sign_with_stored_key(__func__, &DaemonKeys::package_sign_key, "package signing key", kFileDigestMessageMax,
                              first, second, out, out_size);
}

int file_signature(const char* path, const char* text, char* out, size_t out_size) {
  uint8_t digest[kMd5DigestSize];
  const int rc = md5_file(path, digest);
  // The code from md5_file goes back unchanged, so a caller may see values other than -1.
  if (rc != 0) return rc;
  char hex[2 * kMd5DigestSize + 1];
  hex_encode(digest, sizeof digest, hex, sizeof hex);
  // The 32 hex digits count toward the message limit along with `text`.
  return sign_file_digest(hex, text, out, out_size);
}

// Takes no output size: `out` must have room for all that uuid_text writes. A text of any length
// but kUuidInputLength is refused.
int derive_uuid(const char* text, char* out) {
  if (!text || !out || std::strlen(text) != kUuidInputLength) return -1;
  HeldKeys keys;
  const std::string& key = keys.k.uuid_key;
  const std::string& salt = keys.k.uuid_salt;
  if (!key_present(__func__, __LINE__, key, "uuid key") || !key_present(__func__, __LINE__, salt, "uuid salt"))
    return -1;
  uuid_text(key, salt, text, out);
  return 0;
}
