/*
 * The host security service as the extensions call it: in-place encryption
 * and decryption of large values. A host server that has the service
 * exports these two functions itself; on a stock server the preloadable
 * library lmx_host provides them.
 *
 * lmx2_encrypt_large: encrypts `len` bytes at `data` in place (the length
 * does not change) and fills `header`, which the caller has set to zero;
 * the filled key_id is never 0. Returns false when encryption failed.
 * lmx2_decrypt_large: decrypts in place with a copy of the header kept with
 * the value. Returns false when the value cannot be decrypted (wrong or
 * unknown key, tampered bytes or header, service off); the bytes are then
 * not the plain content.
 *
 * lmx2_encrypt_bound / lmx2_decrypt_bound: the same, with a binding
 * context (`context_len` bytes at `context`) that is authenticated with the
 * value but not stored: decryption succeeds only with the very context given
 * at encryption. A caller binds each value to what identifies it (libvombra:
 * database, UUID and creating transaction), so that bytes and header moved
 * to another value do not decrypt. The two forms do not read each other's
 * values. A host without the bound form leaves these symbols out.
 *
 * lmx2_decrypt_stream_begin / _update / _finish / _free: the bound
 * decryption piece by piece, for callers that never need the whole plain
 * value at once (a digest). begin returns NULL when the header cannot be
 * decrypted (unknown key, service off); update decrypts the next piece in
 * place; finish tells whether everything given to update was authentic.
 * Until finish returns true the pieces are unauthenticated: use them only
 * for a result that is withheld otherwise. free releases the stream, whether
 * finished or abandoned.
 *
 * Callers that must run without the service declare the functions weak:
 * define LMX2_IMPORT as __attribute__((weak, visibility("default"))) before
 * including this header, and test the function's address before calling.
 */
#ifndef LMX_HOST_LMX2_H
#define LMX_HOST_LMX2_H

#include <stdbool.h>
#include <stdint.h>

#ifndef LMX2_IMPORT
#define LMX2_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lmx2_crypt_header {
    unsigned char nonce[16];
    unsigned char tag[16];
    uint64_t key_id;
} lmx2_crypt_header;

LMX2_IMPORT bool lmx2_encrypt_large(void* data, uint64_t len, lmx2_crypt_header* header);
LMX2_IMPORT bool lmx2_decrypt_large(void* data, uint64_t len, lmx2_crypt_header* header);
LMX2_IMPORT bool lmx2_encrypt_bound(void* data, uint64_t len, lmx2_crypt_header* header, const void* context,
                                    uint64_t context_len);
LMX2_IMPORT bool lmx2_decrypt_bound(void* data, uint64_t len, lmx2_crypt_header* header, const void* context,
                                    uint64_t context_len);

typedef struct lmx2_decrypt_stream lmx2_decrypt_stream;
LMX2_IMPORT lmx2_decrypt_stream* lmx2_decrypt_stream_begin(const lmx2_crypt_header* header, const void* context,
                                                           uint64_t context_len);
LMX2_IMPORT bool lmx2_decrypt_stream_update(lmx2_decrypt_stream* stream, void* data, uint64_t len);
LMX2_IMPORT bool lmx2_decrypt_stream_finish(lmx2_decrypt_stream* stream);
LMX2_IMPORT void lmx2_decrypt_stream_free(lmx2_decrypt_stream* stream);

#ifdef __cplusplus
}
#endif

#endif
