/*
 * Manages the weak receiver references of ReceiverCache: Remember overwrites slots in round-robin
 * order and links the new slot after the last one, and Clear deletes every reference.
 */
#include "receiver_cache.h"

void ReceiverCache::Remember(napi_env call_env, napi_value receiver, void* native) {
  env = call_env;
  const int slot = next;
  next = (next + 1) % kSlots;
  if (refs[slot] != nullptr) napi_delete_reference(env, refs[slot]);
  refs[slot] = nullptr;
  natives[slot] = nullptr;
  // Count 0: a weak reference, which never keeps the receiver alive.
  if (napi_create_reference(env, receiver, 0, &refs[slot]) != napi_ok) {
    refs[slot] = nullptr;
    return;
  }
  natives[slot] = native;
  // The new slot becomes the hint after the previous one, so a repeating cycle of receivers is
  // found at Find's first probe.
  follows[last] = slot;
  last = slot;
}

void ReceiverCache::Clear() {
  for (int slot = 0; slot < kSlots; slot++) {
    if (refs[slot] != nullptr) napi_delete_reference(env, refs[slot]);
    refs[slot] = nullptr;
    natives[slot] = nullptr;
  }
}
