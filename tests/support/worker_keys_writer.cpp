// Writes a worker key file the way the web app does, for the relay's tests:
// base64 of a random 12-byte IV, the 16-byte GCM tag and the AES-256-GCM
// ciphertext of the plaintext, under SHA-256(machine id + key text).
// Linked with libcrypto on purpose: it is the independent writer that the
// engine's run-time binding must agree with.
//
//   worker_keys_writer OUT MACHINE_ID KEY_TEXT PLAINTEXT
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Encrypt(const std::string& material, const std::string& plain, std::string& file) {
  unsigned char key[32];
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key);
  unsigned char iv[12];
  unsigned char tag[16];
  if (RAND_bytes(iv, sizeof iv) != 1) return false;
  std::string cipher(plain.size() + 16, '\0');
  int len = 0;
  int fin = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, sizeof iv, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) == 1 &&
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + len, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return false;
  cipher.resize(static_cast<size_t>(len + fin));
  file = Base64(std::string(reinterpret_cast<char*>(iv), sizeof iv) +
                std::string(reinterpret_cast<char*>(tag), sizeof tag) + cipher);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: worker_keys_writer OUT MACHINE_ID KEY_TEXT PLAINTEXT\n");
    return 2;
  }
  std::string file;
  if (!Encrypt(std::string(argv[2]) + argv[3], argv[4], file)) {
    std::fprintf(stderr, "worker_keys_writer: encryption failed\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << file << "\n";
  return out.good() ? 0 : 1;
}
