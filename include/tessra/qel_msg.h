/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Message blocks of the platform service layer: message records (ilm_rec) carrying a local
 * parameter block and a peer buffer.
 *
 * Every block comes from the tracked allocator (sys_mem_alloc) under the caller's source file and
 * line, and goes back with _qel_free_peer_buff (also named _qel_free_local_para and
 * _qel_free_ctrl_buffer) or, for the blocks a message carries, _qel_free_ilm.
 */
#ifndef QEL_MSG_H
#define QEL_MSG_H

#include <stdint.h>

#include "tessra_export.h"

TESSRA_BEGIN_DECLS

/* Flag of _qel_construct_local_para: clear the block. */
#define QEL_LOCAL_PARA_CLEAR 0x8u

/* The start of every local parameter block; the caller's own fields follow within the block. */
typedef struct local_para_hdr {
  uint8_t refs;         /* reference count, 1 when made */
  uint8_t spare;        /* not written */
  uint16_t para_length; /* the size asked for */
} local_para_hdr;

/* The 8-byte header of a peer buffer. A buffer from _qel_construct_peer_buff is one block: this
 * header, head_room bytes, pdu_length bytes of payload, tail_room bytes. */
typedef struct peer_buff_hdr {
  uint16_t pdu_length; /* length of the payload */
  uint8_t refs;        /* reference count, 1 when made */
  uint8_t spare;       /* 0 */
  uint16_t head_room;  /* bytes between the header and the payload */
  uint16_t tail_room;  /* bytes after the payload */
} peer_buff_hdr;

/* A message record (24 bytes on the 32-bit target). The message layer does not interpret the
 * four leading words; _qel_allocate_ilm makes them zero. */
typedef struct ilm_rec {
  uint32_t src_mod_id;
  uint32_t dest_mod_id;
  uint32_t sap_id;
  uint32_t msg_id;
  local_para_hdr* para; /* the local parameter block, or NULL */
  peer_buff_hdr* buff;  /* the peer buffer, or NULL */
} ilm_rec;

/* _qel_construct_local_para returns a block of `size` bytes (at least the 4-byte header) with
 * refs 1 and para_length `size` (its low 16 bits), cleared when `flags` has
 * QEL_LOCAL_PARA_CLEAR; NULL when memory is exhausted. Release it with _qel_free_local_para. */
TESSRA_API local_para_hdr* _qel_construct_local_para(uint32_t size, uint32_t flags,
                                                     const char* file, int32_t line);

/* _qel_construct_peer_buff returns one block holding the header, `head_room` bytes, a payload of
 * `pdu_length` bytes (not cleared) and `tail_room` bytes, with refs 1; NULL when memory is
 * exhausted. `unused` is not read. Release it with _qel_free_peer_buff. */
TESSRA_API peer_buff_hdr* _qel_construct_peer_buff(uint16_t pdu_length, uint16_t head_room,
                                                   uint16_t tail_room, uint32_t unused,
                                                   const char* file, int32_t line);

/* _construct_peer_buff_ext returns a header alone (the payload is not part of the block) with
 * pdu_length `pdu_length`, refs 1 and no head or tail room; NULL when memory is exhausted.
 * `unused` is not read. Release it with _qel_free_peer_buff. */
TESSRA_API peer_buff_hdr* _construct_peer_buff_ext(uint32_t unused, uint16_t pdu_length,
                                                   const char* file, int32_t line);

/* qel_hold_peer_buff adds one to the buffer's 8-bit reference count (wrapping) and returns 1; it
 * returns 0 for NULL. The count is informative only: one release frees the buffer. */
TESSRA_API int32_t qel_hold_peer_buff(peer_buff_hdr* buffer);

/* qel_update_peer_buff_hdr stores the head room, payload length and tail room in the header
 * (NULL is ignored). The caller keeps them within the block. */
TESSRA_API void qel_update_peer_buff_hdr(peer_buff_hdr* buffer, uint16_t head_room,
                                         uint16_t pdu_length, uint16_t tail_room);

/* qel_get_pdu_ptr returns the payload of `buffer` (borrowed: it lies inside the buffer) and stores
 * its length through `pdu_length` when that is not NULL. NULL for a NULL buffer (then 0 is
 * stored). */
TESSRA_API void* qel_get_pdu_ptr(peer_buff_hdr* buffer, uint16_t* pdu_length);

/* _qel_get_int_ctrl_buffer returns a plain block of `size` bytes (not cleared), or NULL. Release
 * it with _qel_free_ctrl_buffer. */
TESSRA_API void* _qel_get_int_ctrl_buffer(uint32_t size, const char* file, int32_t line);

/* _qel_allocate_ilm returns a zeroed message record, or NULL. `module_id` is not read. The record
 * is released with sys_mem_free after _qel_free_ilm has released what it carries. */
TESSRA_API ilm_rec* _qel_allocate_ilm(uint32_t module_id, const char* file, int32_t line);

/* _qel_free_ilm releases the message's local parameter block and peer buffer, if any, and sets
 * both pointers to NULL; the record itself stays allocated. NULL is ignored. */
TESSRA_API void _qel_free_ilm(ilm_rec* message, const char* file, int32_t line);

/* _qel_free_peer_buff, _qel_free_local_para and _qel_free_ctrl_buffer (one function) release a
 * block at once, whatever its reference count says. */
TESSRA_API void _qel_free_peer_buff(void* block, const char* file, int32_t line);
TESSRA_API void _qel_free_local_para(void* block, const char* file, int32_t line);
TESSRA_API void _qel_free_ctrl_buffer(void* block, const char* file, int32_t line);

TESSRA_END_DECLS

#endif /* QEL_MSG_H */
