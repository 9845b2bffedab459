/*
 * Turns stored blocks back into plain bytes. NewDecoder reads the manifest's encryption scheme and
 * prepares a Decoder that holds no keys, keys derived from a volume's key file, or an opener for a
 * recipient's key. Decoder::Decode then takes one block at a time to DecodeBlock, which undoes the
 * listed encodings, checks the signature before decrypting and bounds what the decompressors may
 * produce. A key check in the manifest is compared before keys are derived, so a wrong key file
 * fails before any block is read. Failures leave as exceptions.
 */
#include "exports/s3backer.h"

#include <algorithm>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include "base/format.h"
#include "base/strings.h"
#include "edition/edition.h"
#include "keycheck/keycheck.h"

namespace velx::exports {
namespace {

// Part of the stored format: another count derives other keys, and existing blocks would no longer
// verify.
constexpr int kPBKDF2Rounds = 5000;
// Used twice: DecodeBlock compares an encoding's name with it, ignoring case, while Signature
// hashes these exact bytes, so even a change of case here breaks every signature.
constexpr std::string_view kCipher = "AES-128-CBC";
constexpr std::size_t kCipherBlock = 16;
// First size of a decompressor's output buffer; it doubles up to the limit.
constexpr std::size_t kFirstOutput = 64 << 10;

// One deleter for three kinds of OpenSSL handle; the overloads pick the matching free function,
// also when an exception unwinds.
struct opensslFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Zero and negative limits mean the default, so a decompressor is bounded even where DecodeBlock
// skips its own size check.
std::size_t limitOf(std::int64_t limit) {
  return static_cast<std::size_t>(limit > 0 ? limit : kDecodeLimitDefault);
}

base::Error oversize() { return base::Error("decompressed block is oversize"); }

// Makes room for more output: doubles the buffer, never past cap bytes.
void grow(std::string& out, std::size_t cap) {
  // With a cap of 1 MiB + 1 the sizes run 64 KiB, 128 KiB and so on to 1 MiB, then 1 MiB + 1. At
  // the cap it grows no further, so callers test for that first.
  out.resize(std::min(cap, std::max(kFirstOutput, out.size() * 2)));
}

// One AES-128-CBC pass without padding over whole cipher blocks.
std::string aesCBC(bool encrypt, const unsigned char* key, const unsigned char* iv,
                   std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, opensslFree> ctx(EVP_CIPHER_CTX_new());
  // The spare block is there because EVP_CipherUpdate may in general write up to a block more than
  // it was given; the resize at the end cuts to what was written.
  std::string out(in.size() + kCipherBlock, '\0');
  int n = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // With padding off, the final call fails on a partial block, so the input must be a multiple of
  // 16 bytes. decrypt removes the padding itself.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), dst, &n, bytesOf(in), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1) {
    throw base::Error("AES-128-CBC failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// CRYPTO_memcmp takes equally long wherever the first difference lies, so timing does not tell how
// much of a signature matched. It reads the same length from both, hence the size test first.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// A plain memset just before destruction may be optimised away; OPENSSL_cleanse is not.
Keys::~Keys() {
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(ivKey.data(), ivKey.size());
}

Keys DeriveKeys(std::string_view password, std::string_view bucket, std::string_view saltPrefix) {
  // Bucket "b" and prefix "vol" give "b/vol". A difference in either yields other keys, even with
  // the right password.
  const std::string salt = std::string(bucket) + "/" + std::string(saltPrefix);
  Keys k;
  // The order matters: the first pass turns the password into key, and the second uses that key as
  // both password and salt to make ivKey.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytesOf(salt),
                        static_cast<int>(salt.size()), kPBKDF2Rounds, EVP_sha1(),
                        static_cast<int>(k.key.size()), k.key.data()) != 1 ||
      PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(k.key.data()), static_cast<int>(k.key.size()),
                        k.key.data(), static_cast<int>(k.key.size()), kPBKDF2Rounds, EVP_sha1(),
                        static_cast<int>(k.ivKey.size()), k.ivKey.data()) != 1) {
    throw base::Error("PBKDF2 failed");
  }
  return k;
}

std::array<unsigned char, 16> Keys::blockIV(std::uint32_t block) const {
  // The block's name, filled up with zero bytes to 16, is encrypted with ivKey as both key and IV.
  // The result depends on the keys and block number alone, so no IV has to be stored with the
  // data.
  std::string plain(kCipherBlock, '\0');
  const std::string name = BlockName(block);
  std::copy(name.begin(), name.end(), plain.begin());
  const std::string out = aesCBC(true, ivKey.data(), ivKey.data(), plain);
  std::array<unsigned char, 16> iv{};
  std::copy(out.begin(), out.end(), reinterpret_cast<char*>(iv.data()));
  return iv;
}

// Covers the block's name, the cipher's name and the data in that order, so bytes that were
// changed or moved to another block number no longer match. The 20-byte digest comes back as 40
// hex digits.
std::string Keys::Signature(std::uint32_t block, std::string_view data) const {
  std::unique_ptr<EVP_MAC, opensslFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  std::unique_ptr<EVP_MAC_CTX, opensslFree> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // A writable array, because the parameter constructor takes a char*; the length 0 passed with it
  // makes OpenSSL measure the string.
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  const std::string name = BlockName(block);
  unsigned char out[20];
  std::size_t n = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), bytesOf(name), name.size()) != 1 ||
      EVP_MAC_update(ctx.get(), bytesOf(kCipher), kCipher.size()) != 1 ||
      EVP_MAC_update(ctx.get(), bytesOf(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &n, sizeof out) != 1) {
    throw base::Error("HMAC-SHA1 failed");
  }
  return Hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string Keys::decrypt(std::uint32_t block, std::string_view ciphertext) const {
  // Refusing empty input also guarantees that plain.back() below has a byte to read.
  if (ciphertext.empty() || ciphertext.size() % kCipherBlock != 0) {
    throw base::Errorf("block %s: ciphertext length %d is not a whole number of cipher blocks",
                       BlockName(block), ciphertext.size());
  }
  const auto iv = blockIV(block);
  std::string plain = aesCBC(false, key.data(), iv.data(), ciphertext);
  // The last byte tells how many padding bytes there are, each holding that same number: 13 bytes
  // of data are followed by three 3s. Data that fills its blocks exactly is followed by sixteen
  // 16s, so 0 and values above 16 are invalid.
  const auto pad = static_cast<unsigned char>(plain.back());
  bool good = pad >= 1 && pad <= kCipherBlock && pad <= plain.size();
  for (std::size_t i = 0; good && i < pad; ++i) {
    good = static_cast<unsigned char>(plain[plain.size() - 1 - i]) == pad;
  }
  if (!good) throw base::Errorf("block %s: bad padding after decryption", BlockName(block));
  plain.resize(plain.size() - pad);
  return plain;
}

std::string PasswordFromKeyFile(std::string_view keyFile) {
  // Without a newline find gives npos and the whole file is the line. White space is not trimmed,
  // so it counts as part of the password.
  std::string_view line = keyFile.substr(0, keyFile.find('\n'));
  if (line.empty()) throw base::Error("the key file is empty");
  return std::string(line);
}

std::vector<std::string> layers(std::string_view contentEncoding) {
  std::vector<std::string> out;
  for (const std::string& item : base::Split(contentEncoding, ",")) {
    // Blank items, as between two commas, are dropped. The order and letter case stay as written:
    // DecodeBlock relies on the order and quotes the words in its errors.
    std::string_view word = base::TrimSpace(item);
    if (!word.empty()) out.emplace_back(word);
  }
  return out;
}

std::string StripQuotes(std::string_view text) {
  // White space is trimmed once, before the quotes go, so any that stood inside the quotes
  // remains.
  text = base::TrimSpace(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

std::string zstdDecode(std::string_view data, std::int64_t limit) {
  const std::size_t cap = limitOf(limit);
  // A frame that declares its size is judged before any buffer is made.
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  // Both markers are numbers at the very top of the type's range; taken as sizes they would make
  // each frame of unknown size look oversize.
  const bool sized = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
  if (sized && declared > cap) throw oversize();
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) throw base::Error("zstd decoder is not available");
  // Bounds the window a frame may demand, and with it the decoder's own memory, which the output
  // limit does not cover.
  std::size_t ret = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax);
  if (ZSTD_isError(ret)) throw base::Error(ZSTD_getErrorName(ret));

  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::string out;
  std::size_t pos = 0;
  // A frame that declares its size gets room for it (and the byte past it) at once, instead of
  // a buffer doubled and copied up to it.
  if (sized) out.resize(static_cast<std::size_t>(declared) + 1);
  // Output may reach cap + 1 bytes, which tells a block of exactly cap from a longer one.
  for (;;) {
    if (pos == out.size()) {
      if (out.size() > cap) throw oversize();
      grow(out, cap + 1);
    }
    ZSTD_outBuffer o{out.data(), out.size(), pos};
    // A call may take in input without giving output, or the reverse, so both positions are
    // compared before the data is judged to have ended early.
    const std::size_t inBefore = in.pos;
    ret = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(ret)) throw base::Error(ZSTD_getErrorName(ret));
    const bool progressed = o.pos != pos || in.pos != inBefore;
    pos = o.pos;
    if (pos > cap) throw oversize();
    // A finished frame with nothing after it is the end; further frames are decoded in turn.
    if (ret == 0 && in.pos == in.size) break;
    // Room for output and nothing new from the decoder: it waits for input there is none of.
    if (!progressed) throw base::Error("unexpected end of zstd data");
  }
  out.resize(pos);
  return out;
}

std::string zlibDecode(std::string_view data, std::int64_t limit) {
  const std::size_t cap = limitOf(limit);
  // Zeroed so that zlib finds null allocator pointers and uses its default ones.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw base::Error("zlib decoder is not available");
  // Created after inflateInit has succeeded, so inflateEnd sees an initialised stream and runs on
  // every later way out.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> end(&zs, inflateEnd);
  zs.next_in = const_cast<Bytef*>(bytesOf(data));
  std::string out;
  std::size_t pos = 0;
  std::size_t left = data.size();
  for (;;) {
    if (pos == out.size()) {
      if (out.size() > cap) throw oversize();
      grow(out, cap + 1);
    }
    // zlib counts in uInt, which can be narrower than size_t, so a round offers at most 1 GiB each
    // way. avail_in is set anew each time, while next_in moves on by itself.
    const auto inChunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
    const auto outChunk = static_cast<uInt>(std::min<std::size_t>(out.size() - pos, 1u << 30));
    zs.avail_in = inChunk;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + pos);
    zs.avail_out = outChunk;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // inflate lowers avail_in by what it used: with 100 bytes offered and 40 remaining, 60 come
    // off left. The output is counted the same way.
    left -= inChunk - zs.avail_in;
    pos += outChunk - zs.avail_out;
    if (pos > cap) throw oversize();
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // No progress, no input left and no end of stream seen: the data was cut short.
    if (rc == Z_BUF_ERROR && left == 0) throw base::Error("unexpected EOF");
    if (rc == Z_BUF_ERROR) continue;  // the output was full
    throw base::Error(zs.msg ? zs.msg : "damaged zlib stream");
  }
  out.resize(pos);
  return out;
}

std::string DecodeBlock(const Keys* keys, std::uint32_t block, std::string_view stored,
                        std::string_view contentEncoding, std::string_view signature,
                        std::int64_t blockSize) {
  const std::string name = BlockName(block);
  // The bytes as far as decoded: the stored ones until a layer is undone, without a copy.
  std::string bytes;
  std::string_view cur = stored;
  const std::vector<std::string> words = layers(contentEncoding);
  // The encodings are listed in the order they were applied, so they are undone from the back:
  // "zstd, encrypt-aes-128-cbc" is verified and decrypted first, then decompressed.
  for (auto word = words.rbegin(); word != words.rend(); ++word) {
    const std::string lower = base::ToLower(*word);
    if (lower.starts_with("encrypt-")) {
      const std::string_view cipher = std::string_view(*word).substr(8);
      if (!base::EqualFold(cipher, kCipher)) {
        throw base::Errorf("block %s was encrypted with %q; only %s is supported", name, cipher,
                           kCipher);
      }
      if (!keys) throw base::Errorf("block %s is encrypted but no key was given", name);
      const std::string sig = StripQuotes(signature);
      if (sig.empty()) throw base::Errorf("block %s is encrypted but carries no signature", name);
      // The signature is over the bytes as encrypted, so it is checked before decryption; a wrong
      // key then shows up as errWrongKey and not as bad padding.
      if (!sameText(base::ToLower(sig), keys->Signature(block, cur))) {
        throw base::Errorf("block %s: %w", name, base::Error(errWrongKey));
      }
      // cur may point into bytes. The result is built as a separate string before it replaces
      // bytes, and cur must be pointed at the new contents right after.
      bytes = keys->decrypt(block, cur);
      cur = bytes;
    } else if (lower == "zstd") {
      try {
        bytes = zstdDecode(cur, blockSize);
        cur = bytes;
      } catch (const std::exception& e) {
        throw base::Errorf("block %s: zstd: %w", name, e);
      }
    } else if (lower == "deflate") {
      try {
        bytes = zlibDecode(cur, blockSize);
        cur = bytes;
      } catch (const std::exception& e) {
        throw base::Errorf("block %s: deflate: %w", name, e);
      }
    } else {
      throw base::Errorf("block %s: unknown content encoding %q", name, *word);
    }
  }
  // Covers blocks that no decompressor has bounded, such as those stored plain or only encrypted.
  // A blockSize of 0 or less turns this check off.
  if (blockSize > 0 && cur.size() > static_cast<std::size_t>(blockSize)) {
    throw base::Errorf("block %s: decoded to %d bytes, more than the block size %d", name,
                       cur.size(), blockSize);
  }
  // If a layer was undone, cur shows bytes and the buffer is moved out; otherwise cur still shows
  // the caller's data, which has to be copied.
  return cur.data() == bytes.data() ? std::move(bytes) : std::string(cur);
}

std::string keycheckVerifier(std::string_view key, std::string_view salt) {
  // Gives the verifier as raw bytes; value() throws should the text not parse as hex.
  return ParseHex(keycheck::Verifier(key, salt)).value();
}

std::string KeyFingerprint(std::string_view verifierHex) {
  std::optional<std::string> verifier = ParseHex(verifierHex);
  if (!verifier) return "";
  // Hashes the decoded bytes, not their hex text, and keeps 8 hex digits, 4 bytes of the digest:
  // enough to tell keys apart in a message without showing the verifier.
  return SHA256Hex(*verifier).substr(0, 8);
}

KeyCheckResult VerifyKeyCheck(std::string_view keyFile, std::string_view checkJSON) {
  KeyCheck check;
  try {
    check = ParseKeyCheck(checkJSON);
  } catch (const std::exception& e) {
    throw base::Errorf("key check is not readable: %w", e);
  }
  // Damaged check data throws, whereas a key that does not fit is an ordinary result with match
  // false, so the two cases stay distinct for the caller.
  if (!ParseHex(check.Salt) || check.Verifier.empty()) throw base::Error("key check is malformed");
  return {keycheck::Matches(keyFile, check.Salt, check.Verifier), KeyFingerprint(check.Verifier)};
}

Decoder NewDecoder(const Manifest& manifest, std::optional<std::string_view> keyFile) {
  Decoder d;
  d.m_scheme = manifest.Encryption.Scheme;
  d.m_blockSize = manifest.Blocks.BlockBytes;
  // Such a decoder has neither keys nor opener, so DecodeBlock refuses a block that claims to be
  // encrypted.
  if (d.m_scheme == "none") return d;
  if (d.m_scheme == "volume-key") {
    const VolumeInfo& volume = manifest.Volume;
    if (!keyFile) {
      throw base::Errorf(
          "%w: the volume's key file (the one its appliance ran with, usually "
          "~/.velx/velx-%s.key, or under ~/.velx-selfhosted for a self-hosted Velx)",
          base::Error(errMissingKey), volume.Name);
    }
    std::string password = PasswordFromKeyFile(*keyFile);
    // Declared after password, so it is destroyed before it and clears the characters while they
    // still exist, also when a check below throws.
    struct wipe {
      std::string& s;
      ~wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipePassword{password};
    // Without a key check a wrong key is noticed later, when the first encrypted block fails its
    // signature.
    if (!manifest.Encryption.KeyCheck.empty()) {
      KeyCheckResult check = VerifyKeyCheck(*keyFile, manifest.Encryption.KeyCheck);
      if (!check.match) {
        // The text is the key check's own; the cause lets callers test for a wrong key.
        throw base::Error(base::Sprintf("this is not the key volume %s was written with (the "
                                        "volume's key has fingerprint %s)",
                                        volume.Name, check.fingerprint),
                          std::make_exception_ptr(base::Error(errWrongKey)));
      }
      d.Fingerprint = check.fingerprint;
    }
    // The salt prefix falls back to the volume's prefix when none is recorded. Both choices are
    // members of manifest, so the reference stays valid.
    const std::string& saltPrefix =
        volume.EncryptSaltPrefix.empty() ? volume.Prefix : volume.EncryptSaltPrefix;
    d.m_keys = DeriveKeys(password, volume.Bucket, saltPrefix);
    return d;
  }
  if (d.m_scheme == "recipient") {
    if (!keyFile) {
      throw base::Errorf(
          edition::CommandText("%w: the export key made by `velx export keygen` whose public key "
                               "is %s"),
          base::Error(errMissingKey), manifest.Encryption.Recipient);
    }
    d.m_opener = NewOpener(*keyFile, manifest.Encryption);
    return d;
  }
  throw base::Errorf(edition::CommandText("unknown encryption scheme %q -- run `velx update`"),
                     d.m_scheme);
}

std::string Decoder::Decode(std::string_view stored, const IndexEntry& entry) const {
  if (m_opener) {
    // The opener removes the outer encryption, and the inner bytes have their own encoding list.
    // No keys are passed on, so an "encrypt-" layer inside is refused.
    const std::string inner = m_opener->Open(entry.Block, stored);
    return DecodeBlock(nullptr, entry.Block, inner, entry.InnerEncoding, "", m_blockSize);
  }
  if (m_keys) {
    // The index's content encoding is not authenticated: a block of an encrypted volume that
    // claims no encryption would be taken unchecked.
    const std::vector<std::string> words = layers(entry.ContentEncoding);
    // One encrypting layer anywhere in the list is enough; DecodeBlock then demands a valid
    // signature when it reaches that layer.
    const bool encrypted = std::any_of(words.begin(), words.end(), [](const std::string& w) {
      return base::ToLower(w).starts_with("encrypt-");
    });
    if (!encrypted) {
      throw base::Errorf(
          "block %s is not encrypted, but this export's volume is (damaged or "
          "altered)",
          BlockName(entry.Block));
    }
  }
  // A null pointer stands for "no keys"; otherwise DecodeBlock borrows the decoder's own keys for
  // this call, without another copy of them in memory.
  return DecodeBlock(m_keys ? &*m_keys : nullptr, entry.Block, stored, entry.ContentEncoding,
                     entry.HMAC, m_blockSize);
}

}  // namespace velx::exports
