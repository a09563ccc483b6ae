#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "support/qor_fake_core.hpp"
#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"
#include "settings/qor_signed_envelope.hpp"
#include "support/qor_override_files.hpp"

namespace qor {
namespace {

// Keys are made once per test program: RSA-4096 generation takes a while.
struct EnvelopeKeys {
  EvpPkeyPtr rsa = test::make_rsa_key(2048);
  EvpPkeyPtr rsa_public = test::public_half_of(rsa.get());
  EvpPkeyPtr other = test::make_rsa_key(2048);
  EvpPkeyPtr big = test::make_rsa_key(4096);
  EvpPkeyPtr big_public = test::public_half_of(big.get());
  EvpPkeyPtr ec = test::make_ec_key();
  EvpPkeyPtr ec_public = test::public_half_of(ec.get());
};
const EnvelopeKeys& envelope_keys() {
  static const EnvelopeKeys keys;
  return keys;
}

std::string flip(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

TEST(SignedEnvelopeVerify, ReturnsTheMessageOnlyWhenItsSignatureVerifies) {
  const auto& k = envelope_keys();
  const std::string message("payload with trailing space \r\n\0\0 ", 33);
  const std::string good = test::signed_message(k.rsa.get(), message);
  ASSERT_EQ(good.size(), ENVELOPE_SIGNATURE_SIZE + message.size());

  EXPECT_EQ(verify_with_rsa_public_key(good, k.rsa_public.get()), message);
  // Exactly 256 bytes: the empty message, signed as such.
  EXPECT_EQ(verify_with_rsa_public_key(test::signed_message(k.rsa.get(), ""), k.rsa_public.get()), "");

  struct Case {
    const char* name;
    std::string data;
    EVP_PKEY* key;
  };
  const std::vector<Case> invalid = {
      {"empty", "", k.rsa_public.get()},
      {"shorter than a signature", good.substr(0, 200), k.rsa_public.get()},
      {"signature only, over another message", good.substr(0, 256), k.rsa_public.get()},
      {"flipped signature byte", flip(good, 17), k.rsa_public.get()},
      {"flipped message byte", flip(good, 256 + 5), k.rsa_public.get()},
      {"another key", good, k.other.get()},
      {"PSS padding", test::sign_message(k.rsa.get(), message, EVP_sha256(), test::SignPadding::Pss) + message,
       k.rsa_public.get()},
      {"SHA-1 digest", test::sign_message(k.rsa.get(), message, EVP_sha1()) + message, k.rsa_public.get()},
      // The split stays at 256 bytes, so a 4096-bit key never verifies.
      {"4096-bit key", test::signed_message(k.big.get(), message), k.big_public.get()},
  };
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(verify_with_rsa_public_key(c.data, c.key), InvalidSignature);
  }
}

TEST(SignedEnvelopeVerify, AKeyThatIsNotRsaIsAnotherError) {
  const auto& k = envelope_keys();
  const std::string data = test::sign_message(k.ec.get(), "m") + std::string(256, 'x');
  try {
    verify_with_rsa_public_key(data, k.ec_public.get());
    FAIL() << "no error";
  } catch (const InvalidSignature&) {
    FAIL() << "an EC key is not an invalid signature";
  } catch (const SignatureCheckError& e) {
    EXPECT_EQ(e.type_name(), "SignatureCheckError");
  }
  EXPECT_THROW(verify_with_rsa_public_key(data, nullptr), SignatureCheckError);
}

TEST(SignedEnvelopeVerify, WritesNoLogLineWithOrWithoutALogger) {
  const auto& k = envelope_keys();
  test::LogCapture capture;
  const LoggingModule caller("qor_signed_envelope_test_caller");
  const std::string good = test::signed_message(k.rsa.get(), "m");
  EXPECT_EQ(verify_with_rsa_public_key(good, k.rsa_public.get(), &caller), "m");
  EXPECT_EQ(verify_with_rsa_public_key(good, k.rsa_public.get()), "m");
  EXPECT_THROW(verify_with_rsa_public_key(flip(good, 3), k.rsa_public.get(), &caller), InvalidSignature);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(signed_envelope_logger().logger_name(), "qor_signed_envelope");
}

TEST(SignedEnvelopeVerify, LoadsPemPublicKeysOfAnyType) {
  const auto& k = envelope_keys();
  const EvpPkeyPtr loaded = load_pem_public_key_for_verify_with_rsa(test::public_pem_of(k.rsa.get()));
  EXPECT_EQ(verify_with_rsa_public_key(test::signed_message(k.rsa.get(), "abc"), loaded.get()), "abc");
  EXPECT_EQ(EVP_PKEY_base_id(load_pem_public_key_for_verify_with_rsa(test::public_pem_of(k.ec.get())).get()),
            EVP_PKEY_EC);
  EXPECT_THROW(load_pem_public_key_for_verify_with_rsa("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
               ValueError);
  EXPECT_THROW(load_pem_public_key_for_verify_with_rsa(""), ValueError);
  // The RSA fields read by hand give the same key as the library's reader.
  for (EVP_PKEY* key : {k.rsa.get(), k.big.get()}) {
    const std::string pem = test::public_pem_of(key);
    EXPECT_EQ(EVP_PKEY_eq(load_pem_public_key_for_verify_with_rsa(pem).get(), load_public_key_from_pem(pem).get()), 1);
  }
  EXPECT_EQ(EVP_PKEY_eq(load_pem_public_key_for_verify_with_rsa(get_server_target_public_key_as_bytes()).get(),
                        get_server_target_public_key().get()),
            1);
  // DER with a byte too many inside valid armour.
  const std::string pem = test::public_pem_of(k.rsa.get());
  const std::size_t body = pem.find('\n') + 1;
  std::string der = b64decode_lenient(pem.substr(body, pem.rfind("-----BEGIN") == 0 ? pem.find("-----END") - body : 0));
  der.push_back('\0');
  const std::string padded = "-----BEGIN PUBLIC KEY-----\n" + test::b64encode(der) + "\n-----END PUBLIC KEY-----\n";
  EXPECT_THROW(load_pem_public_key_for_verify_with_rsa(padded), ValueError);
}

// ---------------------------------------------------------------------------

const std::string kKey32(32, 'k');
const std::string kIv = "0123456789abcdef";

std::string raw_payload(std::string_view key, std::string_view padded) {
  return kIv + test::aes_ctr(key, kIv, padded);
}

TEST(SignedEnvelopeDecrypt, UnpadsAndDecodesStrictly) {
  struct Case {
    const char* name;
    std::string padded;  // what the cipher text decrypts to
    std::optional<std::string> text;  // none: ValueError
  };
  const std::vector<Case> cases = {
      {"a whole block of padding is the empty text", std::string(16, '\x10'), ""},
      {"one byte of padding", std::string("fifteen bytes!!") + '\x01', "fifteen bytes!!"},
      {"text of a whole block", test::pkcs7_pad("sixteen bytes!!!"), "sixteen bytes!!!"},
      {"padding byte zero", std::string(15, 'a') + '\x00', std::nullopt},
      {"padding byte above 16", std::string(15, 'a') + '\x11', std::nullopt},
      {"padding bytes that differ", std::string(13, 'a') + "\x03\x02\x03", std::nullopt},
      {"no cipher text", "", std::nullopt},
      {"not a multiple of the block", std::string(20, '\x04'), std::nullopt},
      {"a leading byte-order mark stays", test::pkcs7_pad("\xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}"},
      {"a lone 0xFF byte", test::pkcs7_pad("ab\xFF" "cd"), std::nullopt},
      {"an encoded surrogate", test::pkcs7_pad("\xED\xA0\x80"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = raw_payload(kKey32, c.padded);
    if (c.text) {
      EXPECT_EQ(decrypt_with_aes(data, kKey32), *c.text);
    } else {
      EXPECT_THROW(decrypt_with_aes(data, kKey32), ValueError);
    }
  }
}

TEST(SignedEnvelopeDecrypt, KeyAndCounterBlockLengths) {
  for (const std::size_t length : {16u, 24u, 32u}) {
    const std::string key(length, 'q');
    EXPECT_EQ(decrypt_with_aes(test::encrypt_payload(key, "{\"a\": 1}"), key), "{\"a\": 1}") << length;
  }
  const std::string key31(31, 'q');
  EXPECT_THROW(decrypt_with_aes(test::encrypt_payload(kKey32, "x"), key31), ValueError);
  EXPECT_THROW(decrypt_with_aes(std::string(15, 'a'), kKey32), ValueError);  // counter block too short
  EXPECT_THROW(decrypt_with_aes(std::string(16, 'a'), kKey32), ValueError);  // nothing to unpad
  EXPECT_THROW(decrypt_with_aes(std::string(36, 'a'), kKey32), ValueError);
  // The wrong key: the fixed counter block makes the padding of this
  // payload break, and the error names neither the key nor the text.
  try {
    decrypt_with_aes(test::encrypt_payload(std::string(32, 'z'), "secret-value-123"), kKey32);
    FAIL() << "a payload of another key was decrypted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find(kKey32), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find(std::string(32, 'z')), std::string::npos);
  }
}

TEST(SignedEnvelopeDecrypt, TheCounterWrapsFromAllOnesToZero) {
  // Key stream blocks made independently with AES-ECB of the two counters.
  const std::string iv(16, '\xFF');
  const std::string zero(16, '\0');
  auto ecb = [](const std::string& block) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr, reinterpret_cast<const unsigned char*>(kKey32.data()),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(32, '\0');
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(block.data()), 16);
    out.resize(16);
    return out;
  };
  const std::string plain = test::pkcs7_pad("first block 16b!second block");  // 32 bytes
  ASSERT_EQ(plain.size(), 32u);
  const std::string k0 = ecb(iv), k1 = ecb(zero);
  std::string cipher(32, '\0');
  for (int i = 0; i < 16; ++i) cipher[i] = static_cast<char>(plain[i] ^ k0[i]);
  for (int i = 0; i < 16; ++i) cipher[16 + i] = static_cast<char>(plain[16 + i] ^ k1[i]);
  EXPECT_EQ(decrypt_with_aes(iv + cipher, kKey32), "first block 16b!second block");
}

TEST(SignedEnvelopeDecrypt, ErrorsNameNoDecryptedBytes) {
  try {
    decrypt_with_aes(raw_payload(kKey32, test::pkcs7_pad("topsecret\xFF")), kKey32);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The decrypted text is not valid UTF-8 at position 9");
  }
}

}  // namespace
}  // namespace qor
