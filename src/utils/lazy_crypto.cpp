/*
 * Opens libcrypto at run time and fills a table of function pointers from it by name. The outcome,
 * table or error, is kept in one static object, which serves every later `load()`.
 */
#include "utils/lazy_crypto.h"

#include "utils/shared_library.h"

namespace qlix_lib::utils::lazy_crypto {
namespace {

qlix_lib::utils::LoadedApi<Api> open_library() {
  qlix_lib::utils::LoadedApi<Api> out;
  qlix_lib::utils::SharedLibrary library(kLibrary, "libcrypto");
  // On failure the table goes back unfilled, with the reason in `out.error`.
  if (!library.open(out.error)) return out;
  Api& a = out.api;
  std::string& e = out.error;
  // `auto&` lets one lambda take slots of every function type. A new field in `Api` needs its own
  // entry in the chain below, or its pointer is not filled.
  auto r = [&](const char* name, auto& slot) { return library.resolve(name, slot, e); };
  // Stops at the first missing function, which `error` names.
  (void)(r("ERR_get_error", a.err_get_error) && r("ERR_error_string_n", a.err_error_string_n) &&
         r("ERR_clear_error", a.err_clear_error) && r("OPENSSL_cleanse", a.openssl_cleanse) && r("BN_new", a.bn_new) &&
         r("BN_free", a.bn_free) && r("BN_CTX_new", a.bn_ctx_new) && r("BN_CTX_free", a.bn_ctx_free) &&
         r("BN_set_bit", a.bn_set_bit) && r("BN_div", a.bn_div) && r("BN_bin2bn", a.bn_bin2bn) &&
         r("BN_bn2binpad", a.bn_bn2binpad) && r("BN_bn2lebinpad", a.bn_bn2lebinpad) &&
         r("BN_num_bits", a.bn_num_bits) && r("BN_get_word", a.bn_get_word) && r("BIO_new", a.bio_new) &&
         r("BIO_new_mem_buf", a.bio_new_mem_buf) && r("BIO_s_mem", a.bio_s_mem) && r("BIO_ctrl", a.bio_ctrl) &&
         r("BIO_free", a.bio_free) && r("PEM_read_bio_PrivateKey", a.pem_read_bio_private_key) &&
         r("PEM_write_bio_PrivateKey", a.pem_write_bio_private_key) && r("EVP_PKEY_Q_keygen", a.evp_pkey_q_keygen) &&
         r("EVP_PKEY_free", a.evp_pkey_free) && r("EVP_PKEY_get_base_id", a.evp_pkey_get_base_id) &&
         r("EVP_PKEY_get_bits", a.evp_pkey_get_bits) && r("EVP_PKEY_get_bn_param", a.evp_pkey_get_bn_param) &&
         r("EVP_PKEY_CTX_new", a.evp_pkey_ctx_new) && r("EVP_PKEY_CTX_free", a.evp_pkey_ctx_free) &&
         r("EVP_PKEY_sign_init", a.evp_pkey_sign_init) &&
         r("EVP_PKEY_CTX_set_rsa_padding", a.evp_pkey_ctx_set_rsa_padding) &&
         r("EVP_PKEY_CTX_set_signature_md", a.evp_pkey_ctx_set_signature_md) && r("EVP_PKEY_sign", a.evp_pkey_sign) &&
         r("EVP_sha1", a.evp_sha1) && r("EVP_sha256", a.evp_sha256) && r("EVP_md5", a.evp_md5) &&
         r("EVP_Digest", a.evp_digest) && r("EVP_MD_CTX_new", a.evp_md_ctx_new) &&
         r("EVP_MD_CTX_free", a.evp_md_ctx_free) && r("EVP_DigestInit_ex", a.evp_digest_init_ex) &&
         r("EVP_DigestUpdate", a.evp_digest_update) && r("EVP_DigestFinal_ex", a.evp_digest_final_ex));
  // A partly filled table leaves by the same return as a full one; `error` is what tells them
  // apart.
  return out;
}

}  // namespace

Expected<const Api*, std::string> load() {
  // The static is initialised once, with concurrent first callers waiting for it. A failure is
  // stored too, so a library that was missing at the first call is not tried again in this
  // process.
  static const qlix_lib::utils::LoadedApi<Api> loaded = open_library();
  return loaded.get();
}

}  // namespace qlix_lib::utils::lazy_crypto
