// The one symbol libwbtrv32.so exports; everything else in the library is local to it.

#include "platform/btrieve/btrcall.h"

#include "platform/btrieve/engine.h"

extern "C" __attribute__((visibility("default"))) int16_t BTRCALL(uint16_t operation, void* positionBlock,
                                                                  void* dataBuffer, uint32_t* dataLength,
                                                                  void* keyBuffer, uint8_t keyLength,
                                                                  int8_t keyNumber) {
    return btrieve::Call(operation, positionBlock, dataBuffer, dataLength, keyBuffer, keyLength, keyNumber);
}
