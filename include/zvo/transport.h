/* The transport libraries loaded at run time: what they export to the
   conversation layer (by name, through the transport table) and what the
   listener and its responders agree on. Their callbacks into the library
   (cciReportError, cciAllocMem, cciFreeMem, cciCommsTrace,
   cciResponderThread, ccxResponder, ccxAllocMem, ccxFreeMem) are declared
   in comms.h. */
#ifndef ZVO_TRANSPORT_H
#define ZVO_TRANSPORT_H

#include "zvo/comms.h"

ZVO_EXTERN_C_BEGIN

/* Every segment starts with its 28-byte header: "TSH " and the segment's
   whole length, big-endian, in bytes 4 to 7. */
#define ccxTSH_LENGTH 28u
#define ccxTSH_LENGTH_OFFSET 4u

/* What a transport holding segments (ccxOPT_HOLD_SEGMENTS) looks at: the
   segment's type (a message segment) and its flags (a confirm request). */
#define ccxTSH_TYPE_OFFSET 9u
#define ccxTSH_FLAGS_OFFSET 10u
#define ccxTSH_TYPE_MESSAGE 4u
#define ccxTSH_FLAG_CONFIRM 0x01u

/* Largest segment of a TCP conversation. */
#define ccxTCP_MAX_DATA_LENGTH 32768u

/* Port of a connection name without one and of a listener without -p or
   a stanza Port. */
#define ccxTCP_DEFAULT_PORT 1590u

/* The send and receive buffer sizes a TCP stanza gets when it gives none.
   The transport leaves a socket with them to the system's own sizing. */
#define ccxTCP_DEFAULT_SNDBUFF_SIZE 32766u
#define ccxTCP_DEFAULT_RCVBUFF_SIZE 4096u

/* The listener hands each inbound connection to its responder in a copy
   of its parameter block, with the socket in these 4 bytes of the
   reserved area (host order); AcceptConv takes it and writes -1 there. */
#define ccxTCP_PARMS_SOCKET_OFFSET 400u
/* Beside it the write end of the listener's pipe (host order, -1 none): the
   conversation writes one byte to it when it first sends or ends, so the
   listener knows it no longer waits for its partner's first segment. */
#define ccxTCP_PARMS_ANSWERED_OFFSET 404u

/* Connection names of TCP conversations: "host(port)" or "host"; an IPv6
   address may be given bare or in brackets. */

/* --- TCP: dzocctca, dzocctca_r ---------------------------------------- */
ZVO_API uint32_t cciTcpAllocConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv, uint32_t *pRetry);
ZVO_API uint32_t cciTcpAcceptConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv);
ZVO_API uint32_t cciTcpSend(cccWORK *pWork, ccxCONV *pConv, uint32_t Length, void *pSegment, uint32_t *pRetry);
ZVO_API uint32_t cciTcpReceive(cccWORK *pWork, ccxCONV *pConv, uint32_t *pLength, void **ppBuffer,
                               uint32_t *pRetry);
ZVO_API uint32_t cciTcpFreeConv(cccWORK *pWork, ccxCONV *pConv, uint32_t *pRetry, uint32_t Flags);
ZVO_API uint32_t cciTcpSetBuffers(cccWORK *pWork, ccxCONV *pConv, uint32_t Sending);
ZVO_API uint32_t cciTcpGetNameandAddress(cccWORK *pWork, ccxCONV *pConv);
ZVO_API uint32_t cciTcpAllocMem(cccWORK *pWork, ccxCONV *pConv, uint32_t Direction, uint32_t Size,
                                void **ppBuffer);
ZVO_API uint32_t cciTcpFreeMem(cccWORK *pWork, ccxCONV *pConv, void *pBuffer);
ZVO_API uint32_t cciTcpGetUniversalAddress(cccWORK *pWork, ccxCONV *pConv);
ZVO_API uint32_t cciTcpCheckComms(void);
ZVO_API uint32_t cciTcpCheckConfig(ccxTRANSPORT_PARMS *pParms);
ZVO_API uint32_t cciTcpGetHostId(cccWORK *pWork, ccxCONV *pConv, uint32_t Value);
ZVO_API uint32_t cciTcpCheckSocketNumber(ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv);

/* --- TCP listener: dzocltca, dzocltca_r -------------------------------- */
ZVO_API uint32_t cciTcpListenConv(cccWORK *pWork, ccxCONV *pConv, uint32_t Value);
ZVO_API uint32_t cciTcpStartListener(cccWORK *pWork, ccxCONV *pConv, ccxTRANSPORT_PARMS *pParms);
ZVO_API uint32_t cciTcpGiveConv(cccWORK *pWork, ccxCONV *pConv, ccxTRANSPORT_PARMS *pParms);

/* --- LU 6.2: dzocc62a, dzocl62a ---------------------------------------- */
/* No LU 6.2 stack on this platform: conversations and listeners fail with
   ccxRC_ALLOC_FAILED naming "APPC". */
ZVO_API uint32_t cciLu62AllocConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv, uint32_t *pRetry);
ZVO_API uint32_t cciLu62AcceptConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv);
ZVO_API uint32_t cciLu62Send(cccWORK *pWork, ccxCONV *pConv, uint32_t Length, void *pSegment, uint32_t *pRetry);
ZVO_API uint32_t cciLu62Receive(cccWORK *pWork, ccxCONV *pConv, uint32_t *pLength, void **ppBuffer,
                                uint32_t *pRetry);
ZVO_API uint32_t cciLu62FreeConv(cccWORK *pWork, ccxCONV *pConv, uint32_t *pRetry, uint32_t Flags);
ZVO_API uint32_t cciLu62SetBuffers(cccWORK *pWork, ccxCONV *pConv, uint32_t Sending);
ZVO_API uint32_t cciLu62GetNameandAddress(cccWORK *pWork, ccxCONV *pConv);
ZVO_API uint32_t cciLu62AllocMem(cccWORK *pWork, ccxCONV *pConv, uint32_t Direction, uint32_t Size,
                                 void **ppBuffer);
ZVO_API uint32_t cciLu62FreeMem(cccWORK *pWork, ccxCONV *pConv, void *pBuffer);
ZVO_API uint32_t cciLu62GetUniversalAddress(cccWORK *pWork, ccxCONV *pConv);
ZVO_API uint32_t cciLu62CheckComms(void);
ZVO_API uint32_t cciLu62CheckConfig(ccxTRANSPORT_PARMS *pParms);
ZVO_API uint32_t cciLu62ListenConv(cccWORK *pWork, ccxCONV *pConv, uint32_t Value);
ZVO_API uint32_t cciLu62StartListener(cccWORK *pWork, ccxCONV *pConv, ccxTRANSPORT_PARMS *pParms);
ZVO_API uint32_t cciLu62GiveConv(cccWORK *pWork, ccxCONV *pConv, ccxTRANSPORT_PARMS *pParms);

ZVO_EXTERN_C_END

#endif
