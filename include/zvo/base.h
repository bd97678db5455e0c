/* Definitions every public header of the product shares. */
#ifndef ZVO_BASE_H
#define ZVO_BASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZVO_EXTERN_C_BEGIN extern "C" {
#define ZVO_EXTERN_C_END }
#define ZVO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ZVO_EXTERN_C_BEGIN
#define ZVO_EXTERN_C_END
#define ZVO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* Exported functions and globals carry this; everything else is hidden. */
#define ZVO_API __attribute__((visibility("default")))

/* True on the 32-bit build, where layouts holding pointers have their
   documented sizes. */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define ZVO_ILP32 1
#else
#define ZVO_ILP32 0
#endif

/* Size and offset checks of laid-out structures. */
#define ZVO_ASSERT_SIZE(type, size) \
  ZVO_STATIC_ASSERT(sizeof(type) == (size), #type " has the wrong size")
#define ZVO_ASSERT_OFFSET(type, field, off) \
  ZVO_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " is at the wrong offset")
/* Only on the 32-bit build: layouts that hold pointers. */
#if ZVO_ILP32
#define ZVO_ASSERT_SIZE32(type, size) ZVO_ASSERT_SIZE(type, size)
#define ZVO_ASSERT_OFFSET32(type, field, off) ZVO_ASSERT_OFFSET(type, field, off)
#else
#define ZVO_ASSERT_SIZE32(type, size) ZVO_STATIC_ASSERT(1, "")
#define ZVO_ASSERT_OFFSET32(type, field, off) ZVO_STATIC_ASSERT(1, "")
#endif

/* Return-code classes: the top byte of every 32-bit result. */
#define ZVO_CLASS(rc) (((uint32_t)(rc)) & 0xFF000000u)
#define ZVO_CLASS_INFO    0x00000000u
#define ZVO_CLASS_WARNING 0x10000000u
#define ZVO_CLASS_ERROR   0x20000000u
#define ZVO_CLASS_SEVERE  0x40000000u
/* A code fails when its class is error or severe. */
#define ZVO_FAILED(rc) ((((uint32_t)(rc)) & 0x60000000u) != 0)
/* An internal code without a catalogue message of its own. */
#define ZVO_INTERNAL_CODE_BIT 0x00800000u

#endif
