/*
 * Maps the classic kernel atomic calls onto the compiler's __atomic builtins. Each call is a
 * template over the word's type, so signed and unsigned words both work. The defaulted trailing
 * pointer parameter removes the call from overload resolution when T is not an integer of the
 * required size. Amounts and masks are cast to T before the operation, and the old value is cast
 * back to the declared return type.
 */
#pragma once
// Atomic operations on plain (volatile) memory words, full barrier (sequentially consistent).
// Every read-modify-write returns the value the word held before the operation.
// Callable from any thread; none of them blocks.
//
// The 32-bit forms accept any 4-byte integer word (signed or unsigned) so callers need no casts.

#include <libkern/OSTypes.h>

#include <type_traits>

namespace kern::detail {
// Word32<T> is T only for 4-byte integral types; for any other T substitution fails, so passing a
// UInt64* to OSAddAtomic does not compile.
template <class T>
using Word32 = std::enable_if_t<std::is_integral_v<T> && sizeof(T) == 4, T>;
template <class T>
using Word64 = std::enable_if_t<std::is_integral_v<T> && sizeof(T) == 8, T>;
} // namespace kern::detail

template <class T>
inline Boolean OSCompareAndSwap(UInt32 oldValue, UInt32 newValue, volatile T* address,
                                kern::detail::Word32<T>* = nullptr)
{
    // The builtin needs an lvalue for the expected value. On failure it writes the current word
    // into that lvalue, and the value is discarded here, so callers learn only whether the swap
    // succeeded.
    T expected = static_cast<T>(oldValue);
    // The strong form (false) fails only when the word differs from oldValue, never spuriously.
    return __atomic_compare_exchange_n(address, &expected, static_cast<T>(newValue), false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

template <class T>
inline Boolean OSCompareAndSwap64(UInt64 oldValue, UInt64 newValue, volatile T* address,
                                  kern::detail::Word64<T>* = nullptr)
{
    T expected = static_cast<T>(oldValue);
    return __atomic_compare_exchange_n(address, &expected, static_cast<T>(newValue), false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Installs newValue when *address still holds oldValue.
template <class T>
inline Boolean OSCompareAndSwapPtr(void* oldValue, void* newValue, T* volatile* address)
{
    T* expected = static_cast<T*>(oldValue);
    return __atomic_compare_exchange_n(address, &expected, static_cast<T*>(newValue), false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

template <class T>
inline SInt32 OSAddAtomic(SInt32 amount, volatile T* address, kern::detail::Word32<T>* = nullptr)
{
    // The add wraps. A UInt32 word at 0xFFFFFFFF becomes 0 after OSIncrementAtomic, which returns
    // 0xFFFFFFFF cast to SInt32, that is -1.
    return static_cast<SInt32>(__atomic_fetch_add(address, static_cast<T>(amount), __ATOMIC_SEQ_CST));
}

template <class T>
inline SInt32 OSIncrementAtomic(volatile T* address, kern::detail::Word32<T>* = nullptr)
{
    // Returns the value before the add, so a count moving from 0 to 1 returns 0.
    return OSAddAtomic(1, address);
}

template <class T>
inline SInt32 OSDecrementAtomic(volatile T* address, kern::detail::Word32<T>* = nullptr)
{
    // A return of 1 means this call brought the word to 0.
    return OSAddAtomic(-1, address);
}

template <class T>
inline SInt64 OSAddAtomic64(SInt64 amount, volatile T* address, kern::detail::Word64<T>* = nullptr)
{
    return static_cast<SInt64>(__atomic_fetch_add(address, static_cast<T>(amount), __ATOMIC_SEQ_CST));
}

template <class T>
inline SInt64 OSIncrementAtomic64(volatile T* address, kern::detail::Word64<T>* = nullptr)
{
    return OSAddAtomic64(1, address);
}

template <class T>
inline SInt64 OSDecrementAtomic64(volatile T* address, kern::detail::Word64<T>* = nullptr)
{
    return OSAddAtomic64(-1, address);
}

template <class T>
inline UInt32 OSBitOrAtomic(UInt32 mask, volatile T* address, kern::detail::Word32<T>* = nullptr)
{
    // The old bits come back, so (result & mask) shows whether any mask bit was already set.
    return static_cast<UInt32>(__atomic_fetch_or(address, static_cast<T>(mask), __ATOMIC_SEQ_CST));
}

template <class T>
inline UInt32 OSBitAndAtomic(UInt32 mask, volatile T* address, kern::detail::Word32<T>* = nullptr)
{
    // To clear bits, pass their complement: OSBitAndAtomic(~0x4u, &w) clears bit 2 and returns the
    // prior word.
    return static_cast<UInt32>(__atomic_fetch_and(address, static_cast<T>(mask), __ATOMIC_SEQ_CST));
}

template <class T>
inline UInt32 OSBitXorAtomic(UInt32 mask, volatile T* address, kern::detail::Word32<T>* = nullptr)
{
    return static_cast<UInt32>(__atomic_fetch_xor(address, static_cast<T>(mask), __ATOMIC_SEQ_CST));
}
