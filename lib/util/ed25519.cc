#include "util/ed25519.h"

#include <gcrypt.h>

#include <memory>

#include "util/gcrypt_init.h"

namespace ombrix {
namespace {

struct SexpFree {
  void operator()(gcry_sexp* s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpFree>;

Error gcryptError(std::string_view what, gcry_error_t rc) {
  return Error(std::string(what) + ": " + gcry_strerror(rc));
}

// The message as libgcrypt's EdDSA takes it: hashed with SHA-512 inside
// the algorithm, as RFC 8032 defines, not before.
Result<Sexp> messageSexp(std::string_view message) {
  gcry_sexp_t s = nullptr;
  gcry_error_t rc = gcry_sexp_build(&s, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                                    static_cast<int>(message.size()), message.data());
  if (rc) return fail(gcryptError("preparing the message", rc));
  return Sexp(s);
}

Result<Sexp> privateKeySexp(std::string_view seed) {
  if (seed.size() != kEd25519KeyBytes) return fail("an Ed25519 private key has 32 bytes");
  gcry_sexp_t s = nullptr;
  gcry_error_t rc = gcry_sexp_build(&s, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                                    static_cast<int>(seed.size()), seed.data());
  if (rc) return fail(gcryptError("reading the private key", rc));
  return Sexp(s);
}

// The bytes of the named part of an S-expression.
std::string sexpBytes(gcry_sexp_t from, const char* name) {
  Sexp part(gcry_sexp_find_token(from, name, 0));
  if (!part) return "";
  size_t n = 0;
  const char* data = gcry_sexp_nth_data(part.get(), 1, &n);
  return data ? std::string(data, n) : "";
}

}  // namespace

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) return false;
  initGcrypt();
  gcry_sexp_t key = nullptr, sig = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32, publicKey.data())) {
    return false;
  }
  Sexp keyHeld(key);
  if (gcry_sexp_build(&sig, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                      signature.data() + 32)) {
    return false;
  }
  Sexp sigHeld(sig);
  auto data = messageSexp(message);
  return data && gcry_pk_verify(sig, data->get(), key) == 0;
}

Result<std::string> ed25519PublicKey(std::string_view seed) {
  initGcrypt();
  auto key = privateKeySexp(seed);
  if (!key) return fail(key.error());
  gcry_ctx_t ctx = nullptr;
  if (gcry_error_t rc = gcry_mpi_ec_new(&ctx, key->get(), nullptr)) return fail(gcryptError("deriving the public key", rc));
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  gcry_ctx_release(ctx);
  if (!q) return fail("deriving the public key: no point");
  unsigned char buf[kEd25519KeyBytes + 1];
  size_t n = 0;
  gcry_error_t rc = gcry_mpi_print(GCRYMPI_FMT_USG, buf, sizeof buf, &n, q);
  gcry_mpi_release(q);
  if (rc || n != kEd25519KeyBytes) return fail("deriving the public key: unexpected encoding");
  return std::string(reinterpret_cast<char*>(buf), n);
}

Result<std::string> ed25519Sign(std::string_view seed, std::string_view message) {
  initGcrypt();
  auto key = privateKeySexp(seed);
  if (!key) return fail(key.error());
  auto data = messageSexp(message);
  if (!data) return fail(data.error());
  gcry_sexp_t sig = nullptr;
  if (gcry_error_t rc = gcry_pk_sign(&sig, data->get(), key->get())) return fail(gcryptError("signing", rc));
  Sexp held(sig);
  std::string r = sexpBytes(sig, "r"), s = sexpBytes(sig, "s");
  if (r.size() != 32 || s.size() != 32) return fail("signing: unexpected signature form");
  return r + s;
}

}  // namespace ombrix
