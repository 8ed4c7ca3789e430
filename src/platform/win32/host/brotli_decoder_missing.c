/* This build has no web view, the only reader of the decompressed interface
 * files, and no Brotli decoder for Windows is at hand: the asset store links
 * against these, which decode nothing. The store still holds and resolves
 * every entry; serving one fails as a corrupt entry would. A build with a web
 * view links the real decoder instead. */
#include <brotli/decode.h>

BrotliDecoderState* BrotliDecoderCreateInstance(brotli_alloc_func alloc, brotli_free_func free_func,
                                                void* opaque) {
    (void)alloc;
    (void)free_func;
    (void)opaque;
    return 0;
}

void BrotliDecoderDestroyInstance(BrotliDecoderState* state) { (void)state; }

BrotliDecoderResult BrotliDecoderDecompressStream(BrotliDecoderState* state, size_t* available_in,
                                                  const uint8_t** next_in, size_t* available_out,
                                                  uint8_t** next_out, size_t* total_out) {
    (void)state;
    (void)available_in;
    (void)next_in;
    (void)available_out;
    (void)next_out;
    (void)total_out;
    return BROTLI_DECODER_RESULT_ERROR;
}
