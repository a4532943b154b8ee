// OpenSSL's libcrypto, loaded when the first digest or key needs it.
//
// Linking libcrypto costs every start of the program its loading and
// relocation, although only direct device connections (the host's RSA key),
// the profile-token fingerprint and the trace processor download use it. So
// the programs do not link it: those places reach it through `load()`, which
// opens the library by its soname on the first call and resolves the
// functions they use.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <string>

#include "utils/error.h"

namespace qlix_lib::utils::lazy_crypto {

// The soname the program was built against.
inline constexpr const char* kLibrary = "libcrypto.so.3";

// The libcrypto functions the program uses, each under its C name in lower
// snake case (`EVP_DigestInit_ex` is `evp_digest_init_ex`), with the type
// the library's header declares. What the headers offer as macros is called
// through the function under it: `BN_mod` is `bn_div` with a null quotient,
// `BIO_get_mem_data` is `bio_ctrl` with `BIO_CTRL_INFO`.
// `evp_pkey_q_keygen` keeps its variadic form: an RSA key takes its size as
// a `size_t`.
struct Api {
  // Errors
  decltype(&ERR_get_error) err_get_error;
  decltype(&ERR_error_string_n) err_error_string_n;
  decltype(&ERR_clear_error) err_clear_error;
  decltype(&OPENSSL_cleanse) openssl_cleanse;
  // Big numbers
  decltype(&BN_new) bn_new;
  decltype(&BN_free) bn_free;
  decltype(&BN_CTX_new) bn_ctx_new;
  decltype(&BN_CTX_free) bn_ctx_free;
  decltype(&BN_set_bit) bn_set_bit;
  decltype(&BN_div) bn_div;
  decltype(&BN_bin2bn) bn_bin2bn;
  decltype(&BN_bn2binpad) bn_bn2binpad;
  decltype(&BN_bn2lebinpad) bn_bn2lebinpad;
  decltype(&BN_num_bits) bn_num_bits;
  decltype(&BN_get_word) bn_get_word;
  // Memory buffers and PEM
  decltype(&BIO_new) bio_new;
  decltype(&BIO_new_mem_buf) bio_new_mem_buf;
  decltype(&BIO_s_mem) bio_s_mem;
  decltype(&BIO_ctrl) bio_ctrl;
  decltype(&BIO_free) bio_free;
  decltype(&PEM_read_bio_PrivateKey) pem_read_bio_private_key;
  decltype(&PEM_write_bio_PrivateKey) pem_write_bio_private_key;
  // Keys and signatures
  decltype(&EVP_PKEY_Q_keygen) evp_pkey_q_keygen;
  decltype(&EVP_PKEY_free) evp_pkey_free;
  decltype(&EVP_PKEY_get_base_id) evp_pkey_get_base_id;
  decltype(&EVP_PKEY_get_bits) evp_pkey_get_bits;
  decltype(&EVP_PKEY_get_bn_param) evp_pkey_get_bn_param;
  decltype(&EVP_PKEY_CTX_new) evp_pkey_ctx_new;
  decltype(&EVP_PKEY_CTX_free) evp_pkey_ctx_free;
  decltype(&EVP_PKEY_sign_init) evp_pkey_sign_init;
  decltype(&EVP_PKEY_CTX_set_rsa_padding) evp_pkey_ctx_set_rsa_padding;
  decltype(&EVP_PKEY_CTX_set_signature_md) evp_pkey_ctx_set_signature_md;
  decltype(&EVP_PKEY_sign) evp_pkey_sign;
  // Digests
  decltype(&EVP_sha1) evp_sha1;
  decltype(&EVP_sha256) evp_sha256;
  decltype(&EVP_md5) evp_md5;
  decltype(&EVP_Digest) evp_digest;
  decltype(&EVP_MD_CTX_new) evp_md_ctx_new;
  decltype(&EVP_MD_CTX_free) evp_md_ctx_free;
  decltype(&EVP_DigestInit_ex) evp_digest_init_ex;
  decltype(&EVP_DigestUpdate) evp_digest_update;
  decltype(&EVP_DigestFinal_ex) evp_digest_final_ex;
};

// The functions, loaded on the first call (safe from several threads at
// once); later calls return the same table or the same error. The library
// stays loaded. The error names the library and why it could not be used
// ("cannot load libcrypto (libcrypto.so.3: cannot open shared object file:
// ...)").
[[nodiscard]] Expected<const Api*, std::string> load();

}  // namespace qlix_lib::utils::lazy_crypto
