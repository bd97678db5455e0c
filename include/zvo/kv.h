/* Queue API of the queue manager: structures, constants and verbs.
   Served by libzvo_r, a client of the kvqmd queue-manager server.

   Every verb ends with a completion code (KVCC_*) and a reason (KVRC_*).
   Handles are 32-bit words; KVHC_UNUSABLE_HCONN / KVHO_UNUSABLE_HOBJ mean
   none.

   The structures have one layout on every build: the words that other
   systems use for addresses of records (KVOD and KVPMO version 2) stay
   4 bytes wide. They are honoured as addresses only where an address fits
   in them (the 32-bit build); on a 64-bit build records are given by
   offset, and a non-zero address word is refused with the records' reason. */
#ifndef ZVO_KV_H
#define ZVO_KV_H

#include "zvo/base.h"

ZVO_EXTERN_C_BEGIN

typedef uint32_t KVHCONN;
typedef uint32_t KVHOBJ;

#define KVHC_UNUSABLE_HCONN 0xFFFFFFFFu
#define KVHO_UNUSABLE_HOBJ 0xFFFFFFFFu
#define KVHO_NONE 0u

/* ------------------------------------------------------------------ */
/* Completion codes                                                    */
#define KVCC_OK 0
#define KVCC_WARNING 1
#define KVCC_FAILED 2

/* ------------------------------------------------------------------ */
/* Reasons                                                             */
#define KVRC_NONE 0
#define KVRC_ALIAS_BASE_Q_TYPE_ERROR 2001
#define KVRC_ALREADY_CONNECTED 2002
#define KVRC_BACKED_OUT 2003
#define KVRC_BUFFER_ERROR 2004
#define KVRC_BUFFER_LENGTH_ERROR 2005
#define KVRC_CHAR_ATTR_LENGTH_ERROR 2006
#define KVRC_CHAR_ATTRS_ERROR 2007
#define KVRC_CHAR_ATTRS_TOO_SHORT 2008
#define KVRC_CONNECTION_BROKEN 2009
#define KVRC_DATA_LENGTH_ERROR 2010
#define KVRC_DYNAMIC_Q_NAME_ERROR 2011
#define KVRC_ENVIRONMENT_ERROR 2012
#define KVRC_EXPIRY_ERROR 2013
#define KVRC_FEEDBACK_ERROR 2014
#define KVRC_GET_INHIBITED 2016
#define KVRC_HANDLE_NOT_AVAILABLE 2017
#define KVRC_HCONN_ERROR 2018
#define KVRC_HOBJ_ERROR 2019
#define KVRC_INHIBIT_VALUE_ERROR 2020
#define KVRC_INT_ATTR_COUNT_ERROR 2021
#define KVRC_INT_ATTR_COUNT_TOO_SMALL 2022
#define KVRC_INT_ATTRS_ARRAY_ERROR 2023
#define KVRC_SYNCPOINT_LIMIT_REACHED 2024
#define KVRC_MAX_CONNS_LIMIT_REACHED 2025
#define KVRC_MD_ERROR 2026
#define KVRC_MISSING_REPLY_TO_Q 2027
#define KVRC_MSG_TYPE_ERROR 2029
#define KVRC_MSG_TOO_BIG_FOR_Q 2030
#define KVRC_MSG_TOO_BIG_FOR_Q_MGR 2031
#define KVRC_NO_MSG_AVAILABLE 2033
#define KVRC_NO_MSG_UNDER_CURSOR 2034
#define KVRC_NOT_AUTHORIZED 2035
#define KVRC_NOT_OPEN_FOR_BROWSE 2036
#define KVRC_NOT_OPEN_FOR_INPUT 2037
#define KVRC_NOT_OPEN_FOR_INQUIRE 2038
#define KVRC_NOT_OPEN_FOR_OUTPUT 2039
#define KVRC_NOT_OPEN_FOR_SET 2040
#define KVRC_OBJECT_CHANGED 2041
#define KVRC_OBJECT_IN_USE 2042
#define KVRC_OBJECT_TYPE_ERROR 2043
#define KVRC_OD_ERROR 2044
#define KVRC_OPTION_NOT_VALID_FOR_TYPE 2045
#define KVRC_OPTIONS_ERROR 2046
#define KVRC_PERSISTENCE_ERROR 2047
#define KVRC_PERSISTENT_NOT_ALLOWED 2048
#define KVRC_PRIORITY_EXCEEDS_MAXIMUM 2049
#define KVRC_PRIORITY_ERROR 2050
#define KVRC_PUT_INHIBITED 2051
#define KVRC_Q_DELETED 2052
#define KVRC_Q_FULL 2053
#define KVRC_Q_NOT_EMPTY 2055
#define KVRC_Q_SPACE_NOT_AVAILABLE 2056
#define KVRC_Q_TYPE_ERROR 2057
#define KVRC_Q_MGR_NAME_ERROR 2058
#define KVRC_Q_MGR_NOT_AVAILABLE 2059
#define KVRC_REPORT_OPTIONS_ERROR 2061
#define KVRC_SECURITY_ERROR 2063
#define KVRC_SELECTOR_COUNT_ERROR 2065
#define KVRC_SELECTOR_LIMIT_EXCEEDED 2066
#define KVRC_SELECTOR_ERROR 2067
#define KVRC_SELECTOR_NOT_FOR_TYPE 2068
#define KVRC_STORAGE_NOT_AVAILABLE 2071
#define KVRC_SYNCPOINT_NOT_AVAILABLE 2072
#define KVRC_TRIGGER_CONTROL_ERROR 2075
#define KVRC_TRIGGER_DEPTH_ERROR 2076
#define KVRC_TRIGGER_MSG_PRIORITY_ERR 2077
#define KVRC_TRIGGER_TYPE_ERROR 2078
#define KVRC_TRUNCATED_MSG_ACCEPTED 2079
#define KVRC_TRUNCATED_MSG_FAILED 2080
#define KVRC_UNKNOWN_ALIAS_BASE_Q 2082
#define KVRC_UNKNOWN_OBJECT_NAME 2085
#define KVRC_UNKNOWN_OBJECT_Q_MGR 2086
#define KVRC_UNKNOWN_REMOTE_Q_MGR 2087
#define KVRC_WAIT_INTERVAL_ERROR 2090
#define KVRC_XMIT_Q_TYPE_ERROR 2091
#define KVRC_XMIT_Q_USAGE_ERROR 2092
#define KVRC_NOT_OPEN_FOR_PASS_ALL 2093
#define KVRC_NOT_OPEN_FOR_PASS_IDENT 2094
#define KVRC_NOT_OPEN_FOR_SET_ALL 2095
#define KVRC_NOT_OPEN_FOR_SET_IDENT 2096
#define KVRC_CONTEXT_HANDLE_ERROR 2097
#define KVRC_CONTEXT_NOT_AVAILABLE 2098
#define KVRC_OBJECT_ALREADY_EXISTS 2100
#define KVRC_OBJECT_DAMAGED 2101
#define KVRC_RESOURCE_PROBLEM 2102
#define KVRC_ANOTHER_Q_MGR_CONNECTED 2103
#define KVRC_UNKNOWN_REPORT_OPTION 2104
#define KVRC_FORMAT_ERROR 2110
#define KVRC_SOURCE_CCSID_ERROR 2111
#define KVRC_SOURCE_INTEGER_ENC_ERROR 2112
#define KVRC_SOURCE_DECIMAL_ENC_ERROR 2113
#define KVRC_SOURCE_FLOAT_ENC_ERROR 2114
#define KVRC_TARGET_CCSID_ERROR 2115
#define KVRC_TARGET_INTEGER_ENC_ERROR 2116
#define KVRC_TARGET_DECIMAL_ENC_ERROR 2117
#define KVRC_TARGET_FLOAT_ENC_ERROR 2118
#define KVRC_NOT_CONVERTED 2119
#define KVRC_CONVERTED_MSG_TOO_BIG 2120
#define KVRC_OUTCOME_MIXED 2123
#define KVRC_OUTCOME_PENDING 2124
#define KVRC_UOW_IN_PROGRESS 2128
#define KVRC_MULTIPLE_REASONS 2136
#define KVRC_OPEN_FAILED 2137
#define KVRC_CNO_ERROR 2139
#define KVRC_DLH_ERROR 2141
#define KVRC_HEADER_ERROR 2142
#define KVRC_SOURCE_LENGTH_ERROR 2143
#define KVRC_TARGET_LENGTH_ERROR 2144
#define KVRC_SOURCE_BUFFER_ERROR 2145
#define KVRC_TARGET_BUFFER_ERROR 2146
#define KVRC_DBCS_ERROR 2150
#define KVRC_OBJECT_NAME_ERROR 2152
#define KVRC_OBJECT_Q_MGR_NAME_ERROR 2153
#define KVRC_RECS_PRESENT_ERROR 2154
#define KVRC_OBJECT_RECORDS_ERROR 2155
#define KVRC_RESPONSE_RECORDS_ERROR 2156
#define KVRC_PMO_RECORD_FLAGS_ERROR 2158
#define KVRC_PUT_MSG_RECORDS_ERROR 2159
#define KVRC_Q_MGR_QUIESCING 2161
#define KVRC_Q_MGR_STOPPING 2162
#define KVRC_PMO_ERROR 2173
#define KVRC_GMO_ERROR 2186
#define KVRC_CONVERTED_STRING_TOO_BIG 2190
#define KVRC_UNEXPECTED_ERROR 2195
#define KVRC_Q_MGR_NOT_ACTIVE 2223
#define KVRC_UOW_NOT_AVAILABLE 2255   /* no prepared unit of work has that id */
/* Object services (lpi.h) */
#define KVRC_OBJECT_EXISTS 4001
#define KVRC_ATTR_VALUE_ERROR 4005

/* ------------------------------------------------------------------ */
/* Object types (KVOD ObjectType, KVINQ on a handle)                   */
#define KVOT_Q 1
#define KVOT_NAMELIST 2
#define KVOT_PROCESS 3
#define KVOT_Q_MGR 5

/* Queue types (selector KVIA_Q_TYPE) */
#define KVQT_LOCAL 1
#define KVQT_MODEL 2
#define KVQT_ALIAS 3
#define KVQT_REMOTE 6
#define KVQT_CLUSTER 7

/* Queue definition types (selector KVIA_DEFINITION_TYPE) */
#define KVQDT_PREDEFINED 1
#define KVQDT_PERMANENT_DYNAMIC 2
#define KVQDT_TEMPORARY_DYNAMIC 3

/* Usage (KVIA_USAGE) */
#define KVUS_NORMAL 0
#define KVUS_TRANSMISSION 1

/* Message delivery sequence (KVIA_MSG_DELIVERY_SEQUENCE) */
#define KVMDS_PRIORITY 0
#define KVMDS_FIFO 1

/* Inhibit (KVIA_INHIBIT_GET / KVIA_INHIBIT_PUT) */
#define KVQA_GET_ALLOWED 0
#define KVQA_GET_INHIBITED 1
#define KVQA_PUT_ALLOWED 0
#define KVQA_PUT_INHIBITED 1
/* Shareability (KVIA_SHAREABILITY) */
#define KVQA_NOT_SHAREABLE 0
#define KVQA_SHAREABLE 1

/* Trigger control and type */
#define KVTC_OFF 0
#define KVTC_ON 1
#define KVTT_NONE 0
#define KVTT_FIRST 1
#define KVTT_EVERY 2
#define KVTT_DEPTH 3

/* ------------------------------------------------------------------ */
/* Selectors. Below 2001 an integer, 2001 and above a character value. */
#define KVIA_FIRST 1
#define KVIA_APPL_TYPE 1
#define KVIA_CODED_CHAR_SET_ID 2
#define KVIA_CURRENT_Q_DEPTH 3
#define KVIA_DEF_INPUT_OPEN_OPTION 4
#define KVIA_DEF_PERSISTENCE 5
#define KVIA_DEF_PRIORITY 6
#define KVIA_DEFINITION_TYPE 7
#define KVIA_HARDEN_GET_BACKOUT 8
#define KVIA_INHIBIT_GET 9
#define KVIA_INHIBIT_PUT 10
#define KVIA_MAX_HANDLES 11
#define KVIA_USAGE 12
#define KVIA_MAX_MSG_LENGTH 13
#define KVIA_MAX_PRIORITY 14
#define KVIA_MAX_Q_DEPTH 15
#define KVIA_MSG_DELIVERY_SEQUENCE 16
#define KVIA_OPEN_INPUT_COUNT 17
#define KVIA_OPEN_OUTPUT_COUNT 18
#define KVIA_NAME_COUNT 19
#define KVIA_Q_TYPE 20
#define KVIA_RETENTION_INTERVAL 21
#define KVIA_BACKOUT_THRESHOLD 22
#define KVIA_SHAREABILITY 23
#define KVIA_TRIGGER_CONTROL 24
#define KVIA_TRIGGER_INTERVAL 25
#define KVIA_TRIGGER_MSG_PRIORITY 26
#define KVIA_CPI_LEVEL 27
#define KVIA_TRIGGER_TYPE 28
#define KVIA_TRIGGER_DEPTH 29
#define KVIA_SYNCPOINT 30
#define KVIA_COMMAND_LEVEL 31
#define KVIA_PLATFORM 32
#define KVIA_MAX_UNCOMMITTED_MSGS 33
#define KVIA_DIST_LISTS 34
#define KVIA_TIME_SINCE_RESET 35
#define KVIA_HIGH_Q_DEPTH 36
#define KVIA_MSG_ENQ_COUNT 37
#define KVIA_MSG_DEQ_COUNT 38
#define KVIA_EXPIRY_INTERVAL 39
#define KVIA_Q_DEPTH_HIGH_LIMIT 40
#define KVIA_Q_DEPTH_LOW_LIMIT 41
#define KVIA_Q_DEPTH_MAX_EVENT 42
#define KVIA_Q_DEPTH_HIGH_EVENT 43
#define KVIA_Q_DEPTH_LOW_EVENT 44
#define KVIA_SCOPE 45
#define KVIA_Q_SERVICE_INTERVAL_EVENT 46
#define KVIA_AUTHORITY_EVENT 47
#define KVIA_INHIBIT_EVENT 48
#define KVIA_LOCAL_EVENT 49
#define KVIA_REMOTE_EVENT 50
#define KVIA_CONFIGURATION_EVENT 51
#define KVIA_START_STOP_EVENT 52
#define KVIA_PERFORMANCE_EVENT 53
#define KVIA_Q_SERVICE_INTERVAL 54
#define KVIA_CHANNEL_AUTO_DEF 55
#define KVIA_CHANNEL_AUTO_DEF_EVENT 56
#define KVIA_INDEX_TYPE 57
#define KVIA_CLUSTER_WORKLOAD_LENGTH 58
#define KVIA_CLUSTER_Q_TYPE 59
#define KVIA_ARCHIVE 60
#define KVIA_DEF_BIND 61
#define KVIA_LAST_USED 61

#define KVCA_FIRST 2001
#define KVCA_APPL_ID 2001               /* 256 */
#define KVCA_BASE_Q_NAME 2002           /* 48: alias target */
#define KVCA_COMMAND_INPUT_Q_NAME 2003  /* 48 */
#define KVCA_CREATION_DATE 2004         /* 12 */
#define KVCA_CREATION_TIME 2005         /* 8 */
#define KVCA_DEAD_LETTER_Q_NAME 2006    /* 48 */
#define KVCA_ENV_DATA 2007              /* 128 */
#define KVCA_INITIATION_Q_NAME 2008     /* 48 */
#define KVCA_NAMELIST_DESC 2009         /* 64 */
#define KVCA_NAMELIST_NAME 2010         /* 48 */
#define KVCA_PROCESS_DESC 2011          /* 64 */
#define KVCA_PROCESS_NAME 2012          /* 48 */
#define KVCA_Q_DESC 2013                /* 64 */
#define KVCA_Q_MGR_DESC 2014            /* 64 */
#define KVCA_Q_MGR_NAME 2015            /* 48 */
#define KVCA_Q_NAME 2016                /* 48 */
#define KVCA_REMOTE_Q_MGR_NAME 2017     /* 48 */
#define KVCA_REMOTE_Q_NAME 2018         /* 48 */
#define KVCA_BACKOUT_REQ_Q_NAME 2019    /* 48 */
#define KVCA_NAMES 2020                 /* 48 x name count */
#define KVCA_USER_DATA 2021             /* 128 */
#define KVCA_STORAGE_CLASS 2022         /* 8 */
#define KVCA_TRIGGER_DATA 2023          /* 64 */
#define KVCA_XMIT_Q_NAME 2024           /* 48 */
#define KVCA_DEF_XMIT_Q_NAME 2025       /* 48 */
#define KVCA_CHANNEL_AUTO_DEF_EXIT 2026 /* 128 */
#define KVCA_ALTERATION_DATE 2027       /* 12 */
#define KVCA_ALTERATION_TIME 2028       /* 8 */
#define KVCA_CLUSTER_NAME 2029          /* 48 */
#define KVCA_CLUSTER_NAMELIST 2030      /* 48 */
#define KVCA_CLUSTER_Q_MGR_NAME 2031    /* 48 */
#define KVCA_Q_MGR_IDENTIFIER 2032      /* 48 */
#define KVCA_CLUSTER_WORKLOAD_EXIT 2033 /* 128 */
#define KVCA_CLUSTER_WORKLOAD_DATA 2034 /* 32 */
#define KVCA_REPOSITORY_NAME 2035       /* 48 */
#define KVCA_REPOSITORY_NAMELIST 2036   /* 48 */
#define KVCA_CLUSTER_DATE 2037          /* 12 */
#define KVCA_CLUSTER_TIME 2038          /* 8 */
#define KVCA_LAST_USED 2038

/* Lengths of character attributes */
#define KV_Q_NAME_LENGTH 48
#define KV_Q_MGR_NAME_LENGTH 48
#define KV_OBJECT_NAME_LENGTH 48
#define KV_PROCESS_NAME_LENGTH 48
#define KV_NAMELIST_NAME_LENGTH 48
#define KV_Q_DESC_LENGTH 64
#define KV_Q_MGR_DESC_LENGTH 64
#define KV_PROCESS_DESC_LENGTH 64
#define KV_NAMELIST_DESC_LENGTH 64
#define KV_TRIGGER_DATA_LENGTH 64
#define KV_APPL_ID_LENGTH 256
#define KV_ENV_DATA_LENGTH 128
#define KV_USER_DATA_LENGTH 128
#define KV_EXIT_NAME_LENGTH 128
#define KV_EXIT_DATA_LENGTH 32
#define KV_CREATION_DATE_LENGTH 12
#define KV_CREATION_TIME_LENGTH 8
#define KV_DATE_LENGTH 12
#define KV_TIME_LENGTH 8
#define KV_Q_MGR_IDENTIFIER_LENGTH 48
#define KV_MAX_NAMES 256
#define KV_MSG_ID_LENGTH 24
#define KV_CORREL_ID_LENGTH 24
#define KV_GROUP_ID_LENGTH 24
#define KV_MSG_TOKEN_LENGTH 16
#define KV_USER_ID_LENGTH 12
#define KV_ACCOUNTING_TOKEN_LENGTH 32
#define KV_APPL_IDENTITY_DATA_LENGTH 32
#define KV_PUT_APPL_NAME_LENGTH 28
#define KV_PUT_DATE_LENGTH 8
#define KV_PUT_TIME_LENGTH 8
#define KV_APPL_ORIGIN_DATA_LENGTH 4
#define KV_FORMAT_LENGTH 8
#define KV_SECURITY_ID_LENGTH 40

/* ------------------------------------------------------------------ */
/* Open options (KVOPEN)                                               */
#define KVOO_INPUT_AS_Q_DEF 0x00000001
#define KVOO_INPUT_SHARED 0x00000002
#define KVOO_INPUT_EXCLUSIVE 0x00000004
#define KVOO_BROWSE 0x00000008
#define KVOO_OUTPUT 0x00000010
#define KVOO_INQUIRE 0x00000020
#define KVOO_SET 0x00000040
#define KVOO_SAVE_ALL_CONTEXT 0x00000080
#define KVOO_PASS_IDENTITY_CONTEXT 0x00000100
#define KVOO_PASS_ALL_CONTEXT 0x00000200
#define KVOO_SET_IDENTITY_CONTEXT 0x00000400
#define KVOO_SET_ALL_CONTEXT 0x00000800
#define KVOO_ALTERNATE_USER_AUTHORITY 0x00001000
#define KVOO_FAIL_IF_QUIESCING 0x00002000
#define KVOO_BIND_ON_OPEN 0x00004000
#define KVOO_BIND_NOT_FIXED 0x00008000
#define KVOO_RESOLVE_NAMES 0x00010000
#define KVOO_INPUT_MASK (KVOO_INPUT_AS_Q_DEF | KVOO_INPUT_SHARED | KVOO_INPUT_EXCLUSIVE)

/* Close options (KVCLOSE) */
#define KVCO_NONE 0x00000000
#define KVCO_DELETE 0x00000001
#define KVCO_DELETE_PURGE 0x00000002

/* Get options (KVGMO Options) */
#define KVGMO_NO_WAIT 0x00000000
#define KVGMO_WAIT 0x00000001
#define KVGMO_SYNCPOINT 0x00000002
#define KVGMO_NO_SYNCPOINT 0x00000004
#define KVGMO_SET_SIGNAL 0x00000008
#define KVGMO_BROWSE_FIRST 0x00000010
#define KVGMO_BROWSE_NEXT 0x00000020
#define KVGMO_ACCEPT_TRUNCATED_MSG 0x00000040
#define KVGMO_MARK_SKIP_BACKOUT 0x00000080
#define KVGMO_MSG_UNDER_CURSOR 0x00000100
#define KVGMO_LOCK 0x00000200
#define KVGMO_UNLOCK 0x00000400
#define KVGMO_BROWSE_MSG_UNDER_CURSOR 0x00000800
#define KVGMO_SYNCPOINT_IF_PERSISTENT 0x00001000
#define KVGMO_FAIL_IF_QUIESCING 0x00002000
#define KVGMO_CONVERT 0x00004000
#define KVGMO_LOGICAL_ORDER 0x00008000
#define KVGMO_COMPLETE_MSG 0x00010000
#define KVGMO_ALL_MSGS_AVAILABLE 0x00020000
#define KVGMO_ALL_SEGMENTS_AVAILABLE 0x00040000
#define KVGMO_NONE 0x00000000

/* Wait interval */
#define KVWI_UNLIMITED (-1)

/* Match options (KVGMO MatchOptions, version 2) */
#define KVMO_NONE 0x00000000
#define KVMO_MATCH_MSG_ID 0x00000001
#define KVMO_MATCH_CORREL_ID 0x00000002
#define KVMO_MATCH_GROUP_ID 0x00000004
#define KVMO_MATCH_MSG_SEQ_NUMBER 0x00000008
#define KVMO_MATCH_OFFSET 0x00000010
#define KVMO_MATCH_MSG_TOKEN 0x00000020

/* Put options (KVPMO Options) */
#define KVPMO_NONE 0x00000000
#define KVPMO_SYNCPOINT 0x00000002
#define KVPMO_NO_SYNCPOINT 0x00000004
#define KVPMO_DEFAULT_CONTEXT 0x00000020
#define KVPMO_NEW_MSG_ID 0x00000040
#define KVPMO_NEW_CORREL_ID 0x00000080
#define KVPMO_PASS_IDENTITY_CONTEXT 0x00000100
#define KVPMO_PASS_ALL_CONTEXT 0x00000200
#define KVPMO_SET_IDENTITY_CONTEXT 0x00000400
#define KVPMO_SET_ALL_CONTEXT 0x00000800
#define KVPMO_ALTERNATE_USER_AUTHORITY 0x00001000
#define KVPMO_FAIL_IF_QUIESCING 0x00002000
#define KVPMO_NO_CONTEXT 0x00004000
#define KVPMO_LOGICAL_ORDER 0x00008000

/* Put-message record fields (KVPMO PutMsgRecFields, KVDH PutMsgRecFields) */
#define KVPMRF_MSG_ID 0x00000001
#define KVPMRF_CORREL_ID 0x00000002
#define KVPMRF_GROUP_ID 0x00000004
#define KVPMRF_FEEDBACK 0x00000008
#define KVPMRF_ACCOUNTING_TOKEN 0x00000010
#define KVPMRF_NONE 0x00000000

/* ------------------------------------------------------------------ */
/* Message descriptor values                                           */
#define KVMT_REQUEST 1
#define KVMT_REPLY 2
#define KVMT_REPORT 4
#define KVMT_DATAGRAM 8

#define KVEI_UNLIMITED (-1)
#define KVFB_NONE 0
#define KVENC_NATIVE 546
#define KVCCSI_Q_MGR 0
#define KVPRI_PRIORITY_AS_Q_DEF (-1)
#define KVPER_NOT_PERSISTENT 0
#define KVPER_PERSISTENT 1
#define KVPER_PERSISTENCE_AS_Q_DEF 2
#define KVOL_UNDEFINED (-1)
#define KVMF_NONE 0
#define KVRO_NONE 0x00000000
#define KVRO_EXCEPTION 0x01000000
#define KVRO_DISCARD_MSG 0x08000000
#define KVRO_PASS_CORREL_ID 0x00000040
#define KVRO_PASS_MSG_ID 0x00000080

/* Put application types */
#define KVAT_UNKNOWN (-1)
#define KVAT_NO_CONTEXT 0
#define KVAT_QMGR 7
#define KVAT_UNIX 6
#define KVAT_DEFAULT KVAT_UNIX

/* Format names (8 characters, blank padded) */
#define KVFMT_NONE "        "
#define KVFMT_STRING "KVSTR   "
#define KVFMT_XMIT_Q_HEADER "KVXMIT  "
#define KVFMT_DEAD_LETTER_HEADER "KVDEAD  "
#define KVFMT_TRIGGER "KVTRIG  "
#define KVFMT_DIST_HEADER "KVHDIST "
#define KVFMT_MD_EXTENSION "KVHMDE  "
#define KVFMT_WORK_INFO_HEADER "KVHWIH  "
#define KVFMT_ADMIN "KVADMIN "
#define KVFMT_HEADER_PREFIX "KVH"

/* Structure identifiers (4 characters, no NUL) */
#define KVMD_STRUC_ID "MD  "
#define KVOD_STRUC_ID "OD  "
#define KVGMO_STRUC_ID "GMO "
#define KVPMO_STRUC_ID "PMO "
#define KVXQH_STRUC_ID "XQH "
#define KVDLH_STRUC_ID "DLH "
#define KVDH_STRUC_ID "DH  "
#define KVMDE_STRUC_ID "MDE "
#define KVWIH_STRUC_ID "WIH "
#define KVTM_STRUC_ID "TM  "

/* Versions and lengths */
#define KVMD_VERSION_1 1
#define KVMD_VERSION_2 2
#define KVMD_LENGTH_1 324
#define KVMD_LENGTH_2 364
#define KVOD_VERSION_1 1
#define KVOD_VERSION_2 2
#define KVOD_VERSION_3 3
#define KVOD_LENGTH_1 168
#define KVOD_LENGTH_2 200
#define KVOD_LENGTH_3 336
#define KVGMO_VERSION_1 1
#define KVGMO_VERSION_2 2
#define KVGMO_VERSION_3 3
#define KVGMO_LENGTH_1 72
#define KVGMO_LENGTH_2 80
#define KVGMO_LENGTH_3 100
#define KVPMO_VERSION_1 1
#define KVPMO_VERSION_2 2
#define KVPMO_LENGTH_1 128
#define KVPMO_LENGTH_2 152
#define KVXQH_VERSION_1 1
#define KVXQH_LENGTH 104
#define KVDLH_VERSION_1 1
#define KVDLH_LENGTH 172
#define KVDH_VERSION_1 1
#define KVDH_LENGTH 48
#define KVMDE_VERSION_2 2
#define KVMDE_LENGTH 72
#define KVWIH_VERSION_1 1
#define KVWIH_LENGTH 120
#define KVTM_VERSION_1 1
#define KVTM_LENGTH 684
#define KVOR_LENGTH 96
#define KVRR_LENGTH 8
/* Transmission header plus the version-1 descriptor that follows it */
#define KVXMIT_HEADERS_LENGTH (KVXQH_LENGTH + KVMD_LENGTH_1)

/* ------------------------------------------------------------------ */
/* Message descriptor KVMD: version 1 is the first 324 bytes.          */
#define KVMD_VERSION_1_FIELDS_                                              \
  char StrucId[4];           /* "MD  " */                                   \
  int32_t Version;           /* 1 or 2 */                                   \
  int32_t Report;                                                           \
  int32_t MsgType;                                                          \
  int32_t Expiry;            /* tenths of a second, -1 unlimited */         \
  int32_t Feedback;                                                         \
  int32_t Encoding;                                                         \
  int32_t CodedCharSetId;                                                   \
  char Format[8];                                                           \
  int32_t Priority;                                                         \
  int32_t Persistence;                                                      \
  uint8_t MsgId[24];                                                        \
  uint8_t CorrelId[24];                                                     \
  int32_t BackoutCount;                                                     \
  char ReplyToQ[48];                                                        \
  char ReplyToQMgr[48];                                                     \
  char UserIdentifier[12];                                                  \
  uint8_t AccountingToken[32];                                              \
  char ApplIdentityData[32];                                                \
  int32_t PutApplType;                                                      \
  char PutApplName[28];                                                     \
  char PutDate[8];           /* YYYYMMDD */                                 \
  char PutTime[8];           /* HHMMSSTH */                                 \
  char ApplOriginData[4];

typedef struct KVMD {
  KVMD_VERSION_1_FIELDS_
  /* version 2 */
  uint8_t GroupId[24];
  int32_t MsgSeqNumber;
  int32_t Offset;
  int32_t MsgFlags;
  int32_t OriginalLength;
} KVMD;
ZVO_ASSERT_SIZE(KVMD, 364);
ZVO_ASSERT_OFFSET(KVMD, Version, 4);
ZVO_ASSERT_OFFSET(KVMD, Report, 8);
ZVO_ASSERT_OFFSET(KVMD, MsgType, 12);
ZVO_ASSERT_OFFSET(KVMD, Expiry, 16);
ZVO_ASSERT_OFFSET(KVMD, Feedback, 20);
ZVO_ASSERT_OFFSET(KVMD, Encoding, 24);
ZVO_ASSERT_OFFSET(KVMD, CodedCharSetId, 28);
ZVO_ASSERT_OFFSET(KVMD, Format, 32);
ZVO_ASSERT_OFFSET(KVMD, Priority, 40);
ZVO_ASSERT_OFFSET(KVMD, Persistence, 44);
ZVO_ASSERT_OFFSET(KVMD, MsgId, 48);
ZVO_ASSERT_OFFSET(KVMD, CorrelId, 72);
ZVO_ASSERT_OFFSET(KVMD, BackoutCount, 96);
ZVO_ASSERT_OFFSET(KVMD, ReplyToQ, 100);
ZVO_ASSERT_OFFSET(KVMD, ReplyToQMgr, 148);
ZVO_ASSERT_OFFSET(KVMD, UserIdentifier, 196);
ZVO_ASSERT_OFFSET(KVMD, AccountingToken, 208);
ZVO_ASSERT_OFFSET(KVMD, ApplIdentityData, 240);
ZVO_ASSERT_OFFSET(KVMD, PutApplType, 272);
ZVO_ASSERT_OFFSET(KVMD, PutApplName, 276);
ZVO_ASSERT_OFFSET(KVMD, PutDate, 304);
ZVO_ASSERT_OFFSET(KVMD, PutTime, 312);
ZVO_ASSERT_OFFSET(KVMD, ApplOriginData, 320);
ZVO_ASSERT_OFFSET(KVMD, GroupId, 324);
ZVO_ASSERT_OFFSET(KVMD, MsgSeqNumber, 348);
ZVO_ASSERT_OFFSET(KVMD, Offset, 352);
ZVO_ASSERT_OFFSET(KVMD, MsgFlags, 356);
ZVO_ASSERT_OFFSET(KVMD, OriginalLength, 360);

/* The version-1 descriptor on its own, as embedded after a KVXQH. */
typedef struct KVMD1 {
  KVMD_VERSION_1_FIELDS_
} KVMD1;
ZVO_ASSERT_SIZE(KVMD1, 324);
ZVO_ASSERT_OFFSET(KVMD1, ApplOriginData, 320);

/* ------------------------------------------------------------------ */
/* Object descriptor KVOD                                              */
typedef struct KVOD {
  char StrucId[4];                 /* "OD  " */
  int32_t Version;                 /* 1, 2 or 3 */
  int32_t ObjectType;              /* KVOT_* */
  char ObjectName[48];             /* in: name; out: a model's created queue */
  char ObjectQMgrName[48];
  char DynamicQName[48];           /* for a model queue: e.g. "DZO.*" */
  char AlternateUserId[12];
  /* version 2: distribution lists */
  int32_t RecsPresent;             /* object (and response) record count */
  int32_t KnownDestCount;          /* out */
  int32_t UnknownDestCount;        /* out */
  int32_t InvalidDestCount;        /* out */
  int32_t ObjectRecOffset;         /* from the start of this structure */
  int32_t ResponseRecOffset;
  uint32_t ObjectRecPtr;           /* address word, see the top of this file */
  uint32_t ResponseRecPtr;
  /* version 3 */
  uint8_t AlternateSecurityId[40];
  char ResolvedQName[48];          /* out */
  char ResolvedQMgrName[48];       /* out */
} KVOD;
ZVO_ASSERT_SIZE(KVOD, 336);
ZVO_ASSERT_OFFSET(KVOD, ObjectType, 8);
ZVO_ASSERT_OFFSET(KVOD, ObjectName, 12);
ZVO_ASSERT_OFFSET(KVOD, ObjectQMgrName, 60);
ZVO_ASSERT_OFFSET(KVOD, DynamicQName, 108);
ZVO_ASSERT_OFFSET(KVOD, AlternateUserId, 156);
ZVO_ASSERT_OFFSET(KVOD, RecsPresent, 168);
ZVO_ASSERT_OFFSET(KVOD, KnownDestCount, 172);
ZVO_ASSERT_OFFSET(KVOD, UnknownDestCount, 176);
ZVO_ASSERT_OFFSET(KVOD, InvalidDestCount, 180);
ZVO_ASSERT_OFFSET(KVOD, ObjectRecOffset, 184);
ZVO_ASSERT_OFFSET(KVOD, ResponseRecOffset, 188);
ZVO_ASSERT_OFFSET(KVOD, ObjectRecPtr, 192);
ZVO_ASSERT_OFFSET(KVOD, ResponseRecPtr, 196);
ZVO_ASSERT_OFFSET(KVOD, AlternateSecurityId, 200);
ZVO_ASSERT_OFFSET(KVOD, ResolvedQName, 240);
ZVO_ASSERT_OFFSET(KVOD, ResolvedQMgrName, 288);

/* Object record (distribution lists): 96 bytes */
typedef struct KVOR {
  char ObjectName[48];
  char ObjectQMgrName[48];
} KVOR;
ZVO_ASSERT_SIZE(KVOR, 96);

/* Response record (distribution lists): 8 bytes */
typedef struct KVRR {
  int32_t CompCode;
  int32_t Reason;
} KVRR;
ZVO_ASSERT_SIZE(KVRR, 8);

/* ------------------------------------------------------------------ */
/* Get-message options KVGMO                                           */
typedef struct KVGMO {
  char StrucId[4];                 /* "GMO " */
  int32_t Version;                 /* 1, 2 or 3 */
  int32_t Options;                 /* KVGMO_* */
  int32_t WaitInterval;            /* milliseconds, KVWI_UNLIMITED */
  int32_t Signal1;
  int32_t Signal2;
  char ResolvedQName[48];          /* out */
  /* version 2 */
  int32_t MatchOptions;            /* KVMO_*; default id and correlation id */
  char GroupStatus;
  char SegmentStatus;
  char Segmentation;
  char Reserved1;
  /* version 3 */
  uint8_t MsgToken[16];
  int32_t ReturnedLength;          /* out */
} KVGMO;
ZVO_ASSERT_SIZE(KVGMO, 100);
ZVO_ASSERT_OFFSET(KVGMO, Options, 8);
ZVO_ASSERT_OFFSET(KVGMO, WaitInterval, 12);
ZVO_ASSERT_OFFSET(KVGMO, ResolvedQName, 24);
ZVO_ASSERT_OFFSET(KVGMO, MatchOptions, 72);
ZVO_ASSERT_OFFSET(KVGMO, GroupStatus, 76);
ZVO_ASSERT_OFFSET(KVGMO, MsgToken, 80);
ZVO_ASSERT_OFFSET(KVGMO, ReturnedLength, 96);

/* ------------------------------------------------------------------ */
/* Put-message options KVPMO                                           */
typedef struct KVPMO {
  char StrucId[4];                 /* "PMO " */
  int32_t Version;                 /* 1 or 2 */
  int32_t Options;                 /* KVPMO_* */
  int32_t Timeout;
  KVHOBJ Context;                  /* handle whose context is passed */
  int32_t KnownDestCount;          /* out */
  int32_t UnknownDestCount;        /* out */
  int32_t InvalidDestCount;        /* out */
  char ResolvedQName[48];          /* out */
  char ResolvedQMgrName[48];       /* out */
  /* version 2: distribution lists */
  int32_t RecsPresent;
  int32_t PutMsgRecFields;         /* KVPMRF_* */
  int32_t PutMsgRecOffset;
  int32_t ResponseRecOffset;
  uint32_t PutMsgRecPtr;           /* address word, see the top of this file */
  uint32_t ResponseRecPtr;
} KVPMO;
ZVO_ASSERT_SIZE(KVPMO, 152);
ZVO_ASSERT_OFFSET(KVPMO, Options, 8);
ZVO_ASSERT_OFFSET(KVPMO, Timeout, 12);
ZVO_ASSERT_OFFSET(KVPMO, Context, 16);
ZVO_ASSERT_OFFSET(KVPMO, KnownDestCount, 20);
ZVO_ASSERT_OFFSET(KVPMO, InvalidDestCount, 28);
ZVO_ASSERT_OFFSET(KVPMO, ResolvedQName, 32);
ZVO_ASSERT_OFFSET(KVPMO, ResolvedQMgrName, 80);
ZVO_ASSERT_OFFSET(KVPMO, RecsPresent, 128);
ZVO_ASSERT_OFFSET(KVPMO, PutMsgRecFields, 132);
ZVO_ASSERT_OFFSET(KVPMO, PutMsgRecOffset, 136);
ZVO_ASSERT_OFFSET(KVPMO, ResponseRecOffset, 140);
ZVO_ASSERT_OFFSET(KVPMO, PutMsgRecPtr, 144);
ZVO_ASSERT_OFFSET(KVPMO, ResponseRecPtr, 148);

/* ------------------------------------------------------------------ */
/* Transmission-queue header KVXQH, format "KVXMIT  ": followed directly
   by a version-1 KVMD (324 bytes) and the message data.               */
typedef struct KVXQH {
  char StrucId[4];                 /* "XQH " */
  int32_t Version;                 /* 1 */
  char RemoteQName[48];
  char RemoteQMgrName[48];
} KVXQH;
ZVO_ASSERT_SIZE(KVXQH, 104);
ZVO_ASSERT_OFFSET(KVXQH, RemoteQName, 8);
ZVO_ASSERT_OFFSET(KVXQH, RemoteQMgrName, 56);

/* Dead-letter header KVDLH, format "KVDEAD  " */
typedef struct KVDLH {
  char StrucId[4];                 /* "DLH " */
  int32_t Version;                 /* 1 */
  int32_t Reason;
  char DestQName[48];
  char DestQMgrName[48];
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t PutApplType;
  char PutApplName[28];
  char PutDate[8];
  char PutTime[8];
} KVDLH;
ZVO_ASSERT_SIZE(KVDLH, 172);
ZVO_ASSERT_OFFSET(KVDLH, Reason, 8);
ZVO_ASSERT_OFFSET(KVDLH, DestQName, 12);
ZVO_ASSERT_OFFSET(KVDLH, DestQMgrName, 60);
ZVO_ASSERT_OFFSET(KVDLH, Encoding, 108);
ZVO_ASSERT_OFFSET(KVDLH, CodedCharSetId, 112);
ZVO_ASSERT_OFFSET(KVDLH, Format, 116);
ZVO_ASSERT_OFFSET(KVDLH, PutApplType, 124);
ZVO_ASSERT_OFFSET(KVDLH, PutApplName, 128);
ZVO_ASSERT_OFFSET(KVDLH, PutDate, 156);
ZVO_ASSERT_OFFSET(KVDLH, PutTime, 164);

/* Distribution header KVDH, format "KVHDIST " */
typedef struct KVDH {
  char StrucId[4];                 /* "DH  " */
  int32_t Version;                 /* 1 */
  int32_t StrucLength;
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t Flags;                   /* KVDHF_NEW_MSG_IDS */
  int32_t PutMsgRecFields;
  int32_t RecsPresent;
  int32_t ObjectRecOffset;
  int32_t PutMsgRecOffset;
} KVDH;
ZVO_ASSERT_SIZE(KVDH, 48);
ZVO_ASSERT_OFFSET(KVDH, Format, 20);
ZVO_ASSERT_OFFSET(KVDH, Flags, 28);
ZVO_ASSERT_OFFSET(KVDH, PutMsgRecFields, 32);
ZVO_ASSERT_OFFSET(KVDH, RecsPresent, 36);
ZVO_ASSERT_OFFSET(KVDH, ObjectRecOffset, 40);
ZVO_ASSERT_OFFSET(KVDH, PutMsgRecOffset, 44);
#define KVDHF_NONE 0
#define KVDHF_NEW_MSG_IDS 1

/* Descriptor extension KVMDE, format "KVHMDE  " */
typedef struct KVMDE {
  char StrucId[4];                 /* "MDE " */
  int32_t Version;                 /* 2 */
  int32_t StrucLength;
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t Flags;
  uint8_t GroupId[24];
  int32_t MsgSeqNumber;
  int32_t Offset;
  int32_t MsgFlags;
  int32_t OriginalLength;
} KVMDE;
ZVO_ASSERT_SIZE(KVMDE, 72);
ZVO_ASSERT_OFFSET(KVMDE, GroupId, 32);
ZVO_ASSERT_OFFSET(KVMDE, MsgSeqNumber, 56);
ZVO_ASSERT_OFFSET(KVMDE, OriginalLength, 68);

/* Work information header KVWIH, format "KVHWIH  " */
typedef struct KVWIH {
  char StrucId[4];                 /* "WIH " */
  int32_t Version;                 /* 1 */
  int32_t StrucLength;
  int32_t Encoding;
  int32_t CodedCharSetId;
  char Format[8];
  int32_t Flags;
  char ServiceName[32];
  char ServiceStep[8];
  uint8_t MsgToken[16];
  char Reserved[32];
} KVWIH;
ZVO_ASSERT_SIZE(KVWIH, 120);
ZVO_ASSERT_OFFSET(KVWIH, ServiceName, 32);
ZVO_ASSERT_OFFSET(KVWIH, ServiceStep, 64);
ZVO_ASSERT_OFFSET(KVWIH, MsgToken, 72);
ZVO_ASSERT_OFFSET(KVWIH, Reserved, 88);

/* Trigger message KVTM, format "KVTRIG  ", put on an initiation queue */
typedef struct KVTM {
  char StrucId[4];                 /* "TM  " */
  int32_t Version;                 /* 1 */
  char QName[48];
  char ProcessName[48];
  char TriggerData[64];
  int32_t ApplType;
  char ApplId[256];
  char EnvData[128];
  char UserData[128];
} KVTM;
ZVO_ASSERT_SIZE(KVTM, 684);
ZVO_ASSERT_OFFSET(KVTM, QName, 8);
ZVO_ASSERT_OFFSET(KVTM, ProcessName, 56);
ZVO_ASSERT_OFFSET(KVTM, TriggerData, 104);
ZVO_ASSERT_OFFSET(KVTM, ApplType, 168);
ZVO_ASSERT_OFFSET(KVTM, ApplId, 172);
ZVO_ASSERT_OFFSET(KVTM, EnvData, 428);
ZVO_ASSERT_OFFSET(KVTM, UserData, 556);

/* ------------------------------------------------------------------ */
/* Default initialisers: KVMD md = KVMD_DEFAULT;                       */
#define KV_B4_ ' ', ' ', ' ', ' '
#define KV_B8_ KV_B4_, KV_B4_
#define KV_B12_ KV_B8_, KV_B4_
#define KV_B16_ KV_B8_, KV_B8_
#define KV_B28_ KV_B16_, KV_B12_
#define KV_B32_ KV_B16_, KV_B16_
#define KV_B48_ KV_B32_, KV_B16_
#define KV_B64_ KV_B32_, KV_B32_
#define KV_B128_ KV_B64_, KV_B64_
#define KV_B256_ KV_B128_, KV_B128_

#define KVMD_VERSION_1_DEFAULTS_                                            \
  {'M', 'D', ' ', ' '}, KVMD_VERSION_1, KVRO_NONE, KVMT_DATAGRAM,            \
      KVEI_UNLIMITED, KVFB_NONE, KVENC_NATIVE, KVCCSI_Q_MGR, {KV_B8_},       \
      KVPRI_PRIORITY_AS_Q_DEF, KVPER_PERSISTENCE_AS_Q_DEF, {0}, {0}, 0,      \
      {KV_B48_}, {KV_B48_}, {KV_B12_}, {0}, {KV_B32_}, KVAT_NO_CONTEXT,      \
      {KV_B28_}, {KV_B8_}, {KV_B8_}, {KV_B4_}

#define KVMD_DEFAULT {KVMD_VERSION_1_DEFAULTS_, {0}, 1, 0, KVMF_NONE, KVOL_UNDEFINED}
#define KVMD1_DEFAULT {KVMD_VERSION_1_DEFAULTS_}

#define KVOD_DEFAULT                                                        \
  {{'O', 'D', ' ', ' '}, KVOD_VERSION_1, KVOT_Q, {0}, {0}, {'D', 'Z', 'O', '.', '*'}, \
   {KV_B12_}, 0, 0, 0, 0, 0, 0, 0, 0, {0}, {KV_B48_}, {KV_B48_}}

#define KVGMO_DEFAULT                                                       \
  {{'G', 'M', 'O', ' '}, KVGMO_VERSION_1, KVGMO_NO_WAIT, 0, 0, 0, {KV_B48_}, \
   KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID, ' ', ' ', ' ', ' ', {0}, -1}

#define KVPMO_DEFAULT                                                       \
  {{'P', 'M', 'O', ' '}, KVPMO_VERSION_1, KVPMO_NONE, -1, 0, 0, 0, 0,        \
   {KV_B48_}, {KV_B48_}, 0, KVPMRF_NONE, 0, 0, 0, 0}

#define KVXQH_DEFAULT {{'X', 'Q', 'H', ' '}, KVXQH_VERSION_1, {KV_B48_}, {KV_B48_}}

#define KVDLH_DEFAULT                                                       \
  {{'D', 'L', 'H', ' '}, KVDLH_VERSION_1, 0, {KV_B48_}, {KV_B48_},           \
   KVENC_NATIVE, 0, {KV_B8_}, 0, {KV_B28_}, {KV_B8_}, {KV_B8_}}

#define KVDH_DEFAULT                                                        \
  {{'D', 'H', ' ', ' '}, KVDH_VERSION_1, KVDH_LENGTH, KVENC_NATIVE, 0,       \
   {KV_B8_}, KVDHF_NONE, KVPMRF_NONE, 0, 0, 0}

#define KVMDE_DEFAULT                                                       \
  {{'M', 'D', 'E', ' '}, KVMDE_VERSION_2, KVMDE_LENGTH, KVENC_NATIVE, 0,     \
   {KV_B8_}, 0, {0}, 1, 0, KVMF_NONE, KVOL_UNDEFINED}

#define KVTM_DEFAULT                                                        \
  {{'T', 'M', ' ', ' '}, KVTM_VERSION_1, {KV_B48_}, {KV_B48_}, {KV_B64_}, 0, \
   {KV_B256_}, {KV_B128_}, {KV_B128_}}

/* ------------------------------------------------------------------ */
/* Verbs                                                               */

/* Connects the calling thread to queue manager qmName (48 characters,
   blank padded; blank, empty or "*" for the default). A thread has one
   connection: a second connect returns the same handle with 1/2002. */
ZVO_API void zrtKVCONN(const char *qmName, KVHCONN *phConn, int32_t *pCompCode, int32_t *pReason);
ZVO_API void KVCONN(const char *qmName, KVHCONN *phConn, int32_t *pCompCode, int32_t *pReason);
/* Commits in-flight work, closes the connection's handles and temporary
   dynamic queues; *phConn becomes KVHC_UNUSABLE_HCONN. */
ZVO_API void KVDISC(KVHCONN *phConn, int32_t *pCompCode, int32_t *pReason);

ZVO_API void KVOPEN(KVHCONN hConn, KVOD *pObjDesc, int32_t options, KVHOBJ *phObj,
                    int32_t *pCompCode, int32_t *pReason);
ZVO_API void KVCLOSE(KVHCONN hConn, KVHOBJ *phObj, int32_t options, int32_t *pCompCode,
                     int32_t *pReason);

/* *pDataLength receives the full length of the message, also when it did
   not fit (2080) or was truncated (2079). */
ZVO_API void KVGET(KVHCONN hConn, KVHOBJ hObj, KVMD *pMsgDesc, KVGMO *pGetMsgOpts,
                   int32_t bufferLength, void *pBuffer, int32_t *pDataLength,
                   int32_t *pCompCode, int32_t *pReason);
ZVO_API void KVPUT(KVHCONN hConn, KVHOBJ hObj, KVMD *pMsgDesc, KVPMO *pPutMsgOpts,
                   int32_t bufferLength, const void *pBuffer, int32_t *pCompCode,
                   int32_t *pReason);
ZVO_API void KVPUT1(KVHCONN hConn, KVOD *pObjDesc, KVMD *pMsgDesc, KVPMO *pPutMsgOpts,
                    int32_t bufferLength, const void *pBuffer, int32_t *pCompCode,
                    int32_t *pReason);

/* Integer values come back in selector order in pIntAttrs, character
   values one after the other in pCharAttrs. */
ZVO_API void KVINQ(KVHCONN hConn, KVHOBJ hObj, int32_t selectorCount, const int32_t *pSelectors,
                   int32_t intAttrCount, int32_t *pIntAttrs, int32_t charAttrLength,
                   char *pCharAttrs, int32_t *pCompCode, int32_t *pReason);
ZVO_API void KVSET(KVHCONN hConn, KVHOBJ hObj, int32_t selectorCount, const int32_t *pSelectors,
                   int32_t intAttrCount, const int32_t *pIntAttrs, int32_t charAttrLength,
                   const char *pCharAttrs, int32_t *pCompCode, int32_t *pReason);

ZVO_API void KVCMIT(KVHCONN hConn, int32_t *pCompCode, int32_t *pReason);
ZVO_API void KVBACK(KVHCONN hConn, int32_t *pCompCode, int32_t *pReason);

ZVO_EXTERN_C_END

#endif
