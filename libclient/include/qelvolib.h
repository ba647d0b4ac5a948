/*
 * qelvolib.h - public interface of the HSM client library (libqelvolib.so).
 *
 * Every export returns a 32-bit signed error code (0 is success; see the D_* constants below and
 * DGetErrorString). Output buffers are passed with a pointer to their length: a null buffer asks for
 * the size, a buffer that is too small gives D_MORE_DATA with the size needed, and on success the
 * length holds the bytes written. Blocks that the library allocates for the caller are released with
 * DFree; handles with their own close or destroy export.
 *
 * A session and every handle made on it are used by one thread at a time; different sessions may be
 * used from different threads at once.
 */
#ifndef QELVOLIB_H
#define QELVOLIB_H

#include <stddef.h>
#include <stdint.h>

/* Algorithm identifiers (ALG_*) and the routines that classify them and give their sizes. */
#include "qelvo_alg.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QELVOLIB_BUILDING)
#define DAPI __attribute__((visibility("default")))
#else
#define DAPI
#endif

/* Opaque handles. */
typedef struct SESSION_CTX_ SESSION_CTX;
typedef SESSION_CTX *HSESSIONCTX;

/* ------------------------------------------------------------------------------------------------
 * Error codes (each has a name and an English message through DGetErrorString)
 * ---------------------------------------------------------------------------------------------- */
/* @@ERROR-CODES-BEGIN@@ */
/* The library's own codes. */
#ifndef SUCCESS
#define SUCCESS 0
#endif
#define D_SOCKET_FAILED (-10)
#define D_GETHOSTNAME_FAILED (-11)
#define D_CONNECT_FAILED (-12)
#define D_SEND_FAILED (-13)
#define D_RECV_FAILED (-14)
#define D_INVALID_PACKAGE_SIZE (-15)
#define D_SETSOCKOPT_FAILED (-16)
#define D_GETSOCKOPT_FAILED (-17)
#define D_ALL_LOAD_BALANCE_HSM_FAILED (-18)
#define D_SSL_CTX_NEW_FAILED 1
#define D_SSL_NEW_FAILED 2
#define D_SSL_CONNECT_FAILED 3
#define D_SSL_GERNERAL_ERROR 3
#define D_WSASTARTUP 2001
#define D_MEMORY_ALLOC 2002
#define D_INVALID_PARAM 1001
#define D_INVALID_TYPE 1002
#define D_INVALID_STATE 1003
#define D_LOGGING_NOT_STARTED 1004
#define D_MORE_DATA 1005
#define D_INVALID_RESPONSE 1006
#define D_INVALID_CONTEXT 1007
#define D_KEY_GEN_ERROR 1008
#define D_KEY_DEL_ERROR 1009
#define D_KEY_NOT_EXISTS 1010
#define D_INVALID_DATA_LENGTH 1011
#define D_INVALID_KEY_ALG 1012
#define D_INVALID_PADDING 1013
#define D_INVALID_KEY 1014
#define D_BAD_DATA 1015
#define D_INVALID_PUBKEY 1016
#define D_INVALID_ALG_ID 1017
#define D_INVALID_HASH 1018
#define D_INIT_HASH_FAILED 1019
#define D_INVALID_HASH_STATE 1020
#define D_END_HASH_FAILED 1021
#define D_GET_INFO_ERROR 1022
#define D_INVALID_PIN_LEN 1023
#define D_OPEN_FILE_FAILED 1025
#define D_BACKUP_FAILED 1026
#define D_RESTORE_FAILED 1027
#define D_INVALID_CALLBACK 1028
#define D_NOT_IMPLEMENTED 1029
#define D_AUTH_FAILED 1030
#define D_INVALID_CLEAR_OP 1031
#define D_CHANGE_PWD_ERROR 1032
#define D_PWD_SIZE_ERROR 1033
#define D_IMPORT_KEY_ERROR 1034
#define D_INVALID_KEY_ID 1035
#define D_INVALID_FLAG 1036
#define D_INVALID_SIGNATURE 1037
#define D_INVALID_PUB_KEY 1038
#define D_INVALID_KEY_STATE 1039
#define D_CREATE_USER_ERROR 1040
#define D_NO_MORE_OBJECT 1041
#define D_PUT_ENV_VAR_FAILED 1042
#define D_INVALID_FILE_SIZE 1043
#define D_INVALID_TEXT_SIZE 1044
#define D_FILE_ACCESS_ERROR 1045
#define D_INVALID_COUNTER 1046
#define D_INVALID_MODE 1047
#define D_INVALID_STRUCT_ID 1048
#define D_INVALID_IP_ADDRESS 1049
#define D_GET_PEER_IP_ERROR 1050
#define D_CERTIFICATE_PARSE_FAILED 1051
#define D_INVALID_KEY_PART_1 1052
#define D_INVALID_KEY_PART_2 1053
#define D_INVALID_KEY_PART_3 1054
#define D_VERIFY_DAC_FAILED 1055
#define D_DEPRECATED 1056
#define D_NO_MATCHING_KEY_FOUND 1057
#define D_CALLBACK_ERROR 1058
#define D_INTERNAL_ERROR 1059
#define D_KEY_NOT_EXPORTABLE_ERROR 1060
#define D_INVALID_SPB_ID 1062
#define D_JSON_PARSE_ERROR 1063
#define D_JSON_PARSE_WRONG_TYPE_ERROR 1064
#define D_JSON_SET_VALUE_ERROR 1065
#define D_JSON_UNSET_VALUE_ERROR 1066
#define D_JSON_VALUE_NOT_FOUND 1067
#define D_JSON_OBJ_CREATE_ERROR 1068
#define D_SLP_PARSE_ERROR 1069
#define D_SLP_INTERNAL_ERROR 1070
#define D_SLP_TOO_MANY_SERVERS_ERROR 1071
#define D_INVALID_SERVER_VERSION 1072
#define D_GENERATE_PKCS12_ERROR 1073
#define D_SET_LOAD_BALANCE_LIST_ERROR 1074
#define D_KEEP_ALIVE_ERROR 3001
#define D_RECEIVE_LOG_ERROR 3002
#define D_ERROR_NOTIFY 3003
/* Codes passed through from the HSM (5000 and above). */
#define D_SUCCESS 0
#define D_ERR_UNKNOWN 5000
#define D_ERR_NET_FAIL 5001
#define D_ERR_ACCESS_DENIED 5002
#define D_ERR_CANNOT_CREATE_OBJ 5003
#define D_ERR_CANNOT_OPEN_OBJ 5004
#define D_ERR_CANNOT_DEL_OBJ 5005
#define D_ERR_CANNOT_ALLOC_RES 5006
#define D_ERR_INVALID_CTX 5007
#define D_ERR_INVALID_OPERATION 5008
#define D_ERR_INVALID_KEY 5009
#define D_ERR_NO_TLS_USED 5010
#define D_ERR_CANNOT_CHANGE_PWD 5011
#define D_ERR_OBJ_NOT_EXPORTABLE 5012
#define D_ERR_USR_ALREADY_EXISTS 5013
#define D_ERR_INVALID_USR_NAME 5014
#define D_ERR_CANNOT_CREATE_USR 5015
#define D_ERR_NO_MORE_LOG_SLOTS 5016
#define D_ERR_CANNOT_DELETE_USR 5017
#define D_ERR_CANNOT_DELETE_MASTER 5018
#define D_ERR_NOT_IMPLEMENTED 5019
#define D_ERR_USR_NOT_FOUND 5020
#define D_ERR_INVALID_PAYLOAD 5021
#define D_ERR_OBJ_ALREADY_EXISTS 5022
#define D_ERR_INVALID_OBJ_NAME 5023
#define D_ERR_OBJ_IN_USE 5024
#define D_ERR_CANNOT_WRITE_BACKUP_BLOB 5025
#define D_ERR_CANNOT_OPEN_BACKUP_BLOB 5026
#define D_ERR_CANNOT_RESTORE_BACKUP_BLOB 5027
#define D_ERR_INVALID_BACKUP_PIN_OR_LEN 5028
#define D_ERR_INVALID_XML_SIGNATURE 5029
#define D_ERR_INVALID_CERTIFICATE 5030
#define D_ERR_VERIFY_XML_FAILED 5031
#define D_ERR_INVALID_XML 5032
#define D_ERR_SIGN_XML_FAILED 5033
#define D_ERR_UPACK_VERIFY_FAILED 5034
#define D_ERR_CANNOT_TRUNCATE_LOG 5035
#define D_ERR_CANNOT_BACKUP_OLD_LOG 5036
#define D_ERR_CERTIFICATE_EXPIRED 5037
#define D_ERR_CERTIFICATE_FAILED 5038
#define D_ERR_CERTIFICATE_NOT_FOUND 5039
#define D_ERR_CERTIFICATE_REVOKED 5040
#define D_ERR_CERTIFICATE_ISSUER_FAILED 5041
#define D_ERR_CERTIFICATE_NOT_YET_VALID 5042
#define D_ERR_CERT_EXPIRED_SIGN_VALID 5043
#define D_ERR_CRL_EXPIRED 5044
#define D_ERR_INVALID_CRL_SIGN 5045
#define D_ERR_CRL_CERT_MISMATCH 5046
#define D_ERR_CERT_REVOKED 5040
#define D_ERR_CERT_REVOKED_LIBCLIENT_FIX1 5047
#define D_ERR_ACCESS_DENIED_TOKEN_NOT_NEEDED 5048
#define D_ERR_ACCESS_DENIED_TOKEN_NEEDED 5049
#define D_ERR_CERT_REVOKED_CRL_VAL_UNUSED 5050
#define D_ERR_CERT_VALID_CRL_VAL_UNUSED 5051
#define D_ERR_CANNOT_PARSE_XML 5052
#define D_ERR_CANNOT_CREATE_XML_SIG_TEMPL 5053
#define D_ERR_CANNOT_ADD_XML_SIG_TEMPL_REF 5054
#define D_ERR_CANNOT_ADD_XML_SIG_TEMPL_TRANS 5055
#define D_ERR_CANNOT_ADD_XML_SIG_KEY_INFO 5056
#define D_ERR_CANNOT_ADD_XML_SIG_KEY_CERT 5057
#define D_ERR_CANNOT_ALLOC_XML_SIG_CTX 5058
#define D_ERR_CANNOT_PARSE_DER_PRIV_KEY 5059
#define D_ERR_XML_CANNOT_LOAD_PRIV_KEY 5060
#define D_ERR_XML_CANNOT_LOAD_CERT 5061
#define D_ERR_XML_CANNOT_CREATE_KEY_MNG 5062
#define D_ERR_XML_CANNOT_INIT_KEY_MNG 5063
#define D_ERR_XML_CANNOT_LOAD_TRUSTED_CERTS 5064
#define D_ERR_XML_SIG_NODE_NOT_FOUND 5065
#define D_ERR_XML_CERT_NODE_NOT_FOUND 5066
#define D_ERR_XML_CANNOT_DECODE_CERT_NODE 5067
#define D_ERR_CANNOT_PARSE_DER_CERT 5068
#define D_ERR_CANNOT_DECODE_XML_COMPRESS 5069
#define D_ERR_INVALID_CERTIFICATE_NULL_RES 5070
#define D_ERR_CANNOT_RECREATE_MASTER 5071
#define D_ERR_CANNOT_CREATE_USR_STORAGE1 5072
#define D_ERR_CANNOT_CREATE_USR_STORAGE2 5073
#define D_ERR_CANNOT_CREATE_USR_DEFAULT_ACL 5074
#define D_ERR_CANNOT_ALLOC_CTX 5075
#define D_ERR_CANNOT_LOAD_PRIV_KEY 5076
#define D_ERR_CANNOT_DECODE_PUB_KEY 5077
#define D_ERR_CANNOT_GENERATE_RND_DATA 5078
#define D_ERR_CACHE_LAYER_EXHAUSTED 5079
#define D_ERR_RSA_POWER_SIGN_FAILED 5080
#define D_ERR_CANNOT_GET_SYS_INFO 5100
#define D_ERR_CANNOT_ALLOC_UPACK_ID 5101
#define D_ERR_CANNOT_ALLOC_UPACK_PATH 5102
#define D_ERR_CANNOT_WRITE_UPACK_OBJ 5103
#define D_ERR_INVALID_CRL 5104
#define D_ERR_OPERATION_FAILED 5105
#define D_ERR_GET_USR_ACL_FAILED 5106
#define D_ERR_INVALID_SIGNATURE 5107
#define D_ERR_CANNOT_GENERATE_SOFT_TOKEN 5108
#define D_ERR_INVALID_SECRET 5109
#define D_ERR_ACCESS_DENIED_USR_BLOCKED 5120
#define D_ERR_INVALID_IMEI 5121
#define D_ERR_REPLAY_DETECTED 5122
#define D_ERR_NON_APPROVED_OPERATION 5123
#define D_ERR_ACCESS_DENIED_OBJ_BLOCKED 5124
#define D_ERR_DRBG_CONTINUOUS_TEST 5125
#define D_ERR_RSA_CONTINUOUS_TEST 5126
#define D_ERR_ECC_CONTINUOUS_TEST 5127
#define D_ERR_DES_CONTINUOUS_TEST 5128
#define D_ERR_AES_CONTINUOUS_TEST 5129
#define D_ERR_CANNOT_UPDATE_OBJ 5175
#define D_ERR_CANNOT_GET_PWD_POLICY 5176
#define D_ERR_PWD_BLOCKED_BY_POLICY 5177
#define D_ERR_PWD_EXPIRED 5178
#define D_ERR_CERT_VALID_CRL_VAL_UNUSED_CRL_EXPIRED 5179
#define D_ERR_CERT_VALID_CRL_EXPIRED 5180
#define D_ERR_INVALID_CERT_SIGN 5181
#define D_ERR_CANNOT_LOAD_CORRUPTED_OBJ 5200
#define D_ERR_INVALID_CERT_ISPB_MISMATCH 5230
#define D_ERR_INVALID_CA 5231
#define D_ERR_DEPRECATED_FUNCTION 5303
#define D_ERR_SERVER_BUSY 5304
#define D_ERR_SL_BE_BUSY 5305
#define D_ERR_SVMK_MISMATCH 5306
#define D_ERR_INVALID_CERT_SN_MISMATCH 5307
#define D_ERR_CANNOT_DEC_SYM_KEY 5308
#define D_ERR_CANNOT_REC_SYM_KEY 5309
#define D_SUCCESS_CANNOT_OPEN_OBJ_AT_REPL 5401
#define D_ERR_CANNOT_OPEN_INVALID_OBJ_AT_REPL 5402
#define D_ERR_CANNOT_SL_BE_CHECK_OBJ 5500
#define D_ERR_CANNOT_WRITE_AUTH_INFO_OBJ 5501
#define D_ERR_CANNOT_GEN_RSA_KEY 5502
#define D_ERR_CANNOT_GEN_ECC_CURVE 5503
#define D_ERR_CANNOT_GEN_ECC_KEY 5504
#define D_ERR_CANNOT_GEN_ECC_DER 5505
#define D_ERR_CANNOT_GEN_ECC_DER_KEY 5506
#define D_ERR_CANNOT_CREATE_UNKNOWN_OBJ 5507
#define D_ERR_CANNOT_WRITE_HSM_MODE 5508
#define D_ERR_CANNOT_WRITE_LOGIN_BLOCK_INFO 5509
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_OBJ 5510
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_OBJ 5511
#define D_ERR_CANNOT_OPEN_LOG 5512
#define D_ERR_COULD_NOT_OPEN_OBJ 5513
#define D_ERR_CANNOT_EXPORT_RAW_OBJ 5514
#define D_ERR_CANNOT_RENAME_OBJ 5515
#define D_ERR_REPLICATION_CANNOT_OPEN_OBJ 5516
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_IMG 5517
#define D_ERR_CANNOT_LOAD_LIVE_SYNC_IMG 5518
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_USR 5519
#define D_ERR_CANNOT_DEL_LIVE_SYNC_USR 5520
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_CONFIG 5521
#define D_ERR_CANNOT_DEL_LIVE_SYNC_CONFIG 5522
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_CONFIG 5523
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_CONFIG 5524
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_USER 5525
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_USER 5526
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_ACL 5527
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_ACL 5528
#define D_ERR_CANNOT_DEL_AUTH_INFO_OBJ 5529
#define D_ERR_INVALID_KEY_NULL_RES 5530
#define D_ERR_INVALID_MSG_NULL_RES 5531
#define D_ERR_CANNOT_GEN_SYM_KEY 5532
#define D_ERR_CANNOT_SETUP_USR_AUTH_INFO 5533
#define D_ERR_CANNOT_BIND_USR_AUTH_INFO 5534
#define D_ERR_CANNOT_GET_CERT_SN 5535
#define D_ERR_CANNOT_GET_CERT_ISPB 5536
#define D_ERR_INVALID_HASH 5537
#define D_ERR_INVALID_SIG_LEN 5538
#define D_ERR_INVALID_PUBKEY_LEN 5539
#define D_ERR_INVALID_PSKC_XML 5540
#define D_ERR_CANNOT_FIND_PSKC_XML_NODE 5541
#define D_ERR_CANNOT_FIND_PSKC_XML_ATTR 5542
#define D_ERR_INVALID_PSKC_KEY_DERIVATION 5543
#define D_ERR_INVALID_PSKC_KEY_DERIVATION_IT 5544
#define D_ERR_INVALID_PSKC_KEY_DERIVATION_LEN 5545
#define D_ERR_INVALID_PSKC_KEY_DERIVATION_SALT_LEN 5546
#define D_ERR_PSKC_KEY_DERIVATION_FAILED 5547
#define D_ERR_INVALID_PSKC_KEY_ALG 5548
#define D_ERR_INVALID_PSKC_KEY_METHOD 5549
#define D_ERR_INVALID_OATH_EPOCH 5550
#define D_ERR_INVALID_OATH_TIMESTEP 5551
#define D_ERR_INVALID_OATH_DRIFT 5552
#define D_ERR_INVALID_PSKC_SECRET_LEN 5553
#define D_ERR_UNKNOWN_PADDING_TYPE 5554
#define D_ERR_DATA_TOO_LARGE_FOR_MODULUS 5555
#define D_ERR_DATA_GREATER_THAN_MODULUS_LEN 5556
#define D_ERR_PADDING_CHECK_FAILED 5557
#define D_ERR_DATA_TOO_LARGE_FOR_KEY_SIZE 5558
#define D_ERR_DATA_TOO_SMALL_FOR_KEY_SIZE 5559
#define D_ERR_INVALID_TYPE1_PADDING 5560
#define D_ERR_INVALID_TYPE2_PADDING 5561
#define D_ERR_BAD_FIXED_HDR_PADDING 5562
#define D_ERR_MISSING_NULL_PADDING 5563
#define D_ERR_BAD_PAD_BYTE_COUNT 5564
#define D_ERR_DATA_TOO_LARGE_FOR_PADDING 5565
#define D_ERR_BN_NO_INVERSE 5566
#define D_ERR_STATIC_BN_CANNOT_EXPAND 5567
#define D_ERR_BN_IS_NOT_PRIME 5568
#define D_ERR_TOO_MANY_BN_ITERATIONS 5569
#define D_ERR_BN_IS_NOT_A_SQUARE 5570
#define D_ERR_BN_DIV_BY_ZERO 5571
#define D_ERR_BN_NOT_INITIALIZED 5572
#define D_ERR_BN_INVALID_RANGE 5573
#define D_ERR_BN_BAD_RECIPROCAL 5574
#define D_ERR_BN_CALLED_WITH_EVEN_MODULUS 5575
#define D_ERR_BN_INPUT_NOT_REDUCED 5576
#define D_ERR_BN_TOO_MANY_TMP_VARIABLES 5577
#define D_ERR_BN_INVALID_LEN 5578
#define D_ERR_BN_ENCODING_ERROR 5579
#define D_ERR_INVALID_PUBLIC_EXP 5580
#define D_ERR_INVALID_SPB_HDR_LEN 5581
#define D_ERR_INVALID_SPB_HDR_VER 5582
#define D_ERR_INVALID_SPB_HDR_SPECIAL_TREATMENT 5583
#define D_ERR_INVALID_SPB_HDR_R0 5584
#define D_ERR_INVALID_SPB_HDR_DST_ASYM_ALG 5585
#define D_ERR_INVALID_SPB_HDR_DST_SYM_ALG 5586
#define D_ERR_INVALID_SPB_HDR_SIGN_KEY_TYPE 5587
#define D_ERR_INVALID_SPB_HDR_DST_CA 5588
#define D_ERR_INVALID_SPB_HDR_SIGN_CA 5589
#define D_ERR_INVALID_SIGN_CERT_SN_MISMATCH 5590
#define D_ERR_INVALID_DST_CERT_SN_MISMATCH 5591
#define D_ERR_INVALID_SPB_MSG_LEN 5592
#define D_ERR_CANNOT_PARSE_JSON 5593
#define D_ERR_INVALID_SPB_CHARSET_SIG_OK 5594
#define D_ERR_JSON_MORE_DATA 5595
#define D_ERR_CANNOT_VIRTUALIZE_JSON 5596
#define D_ERR_CANNOT_CHANGE_OEM_JSON 5597
#define D_ERR_CANNOT_MERGE_JSON 5598
#define D_ERR_INVALID_SPB_CHARSET 5599
#define D_ERR_CANNOT_GET_JSON 5600
#define D_ERR_INVALID_SPB_CHARSET_SIG_ERR 5601
#define D_ERR_INVALID_SPB_DOMAIN 5602
#define D_ERR_SERVER_STARTED 5700
#define D_ERR_HSM_AUTO_TEST_FAILURE 5701
#define D_ERR_THROTTLED_VM_SIZE 10000
#define D_ERR_THROTTLED_RAM 10001
#define D_ERR_CANNOT_ALLOC_SOCKET 11000
#define D_ERR_CANNOT_ALLOC_MEM 11001
#define D_ERR_CANNOT_ALLOC_KEY 11002
#define D_ERR_CANNOT_ALLOC_SL_BE_HANDLE 11003
#define D_ERR_CANNOT_ALLOC_IOM 11004
#define D_ERR_CANNOT_INIT_DRBG 11005
#define D_ERR_CANNOT_SEED_DRBG 11006
#define D_ERR_CANNOT_USE_IOM 11007
#define D_ERR_CANNOT_ALLOC_OBJ_HANDLE 11008
#define D_ERR_REPL_CANNOT_ALLOC_SL_BE_HANDLE 11009
#define D_ERR_CANNOT_ALLOC_TLS_CTX 11010
#define D_ERR_CANNOT_ALLOC_TLS_SOCKET 11011
#define D_ERR_CANNOT_SERIALIZE_XML 11012
#define D_ERR_CANNOT_ALLOC_BN 11013
#define D_ERR_CANNOT_ALLOC_JSON 11014
#define D_ERR_REPLICATION_BUSY 36000
#define D_ERR_REPLICATION_D_BUSY 36001
#define D_ERR_REPLICATION_S_BUSY 36002
#define D_ERR_REPLICATION_STORAGE_LAYER_BUSY 36003
#define D_ERR_REPLICATION_SEC_LAYER_BUSY 36004
#define D_ERR_REPLICATION_PEER_NOT_SYNCED 36500
#define D_ERR_REPLICATION_CANNOT_PREPARE_TRANS 37001
#define D_ERR_REPLICATION_CANNOT_P2P_HANDSHAKE 37002
#define D_ERR_REPLICATION_CANNOT_P2P_FIND 37003
#define D_ERR_REPLICATION_CANNOT_P2P_CONNECT 37004
#define D_ERR_REPLICATION_CANNOT_P2P_SEND 37005
#define D_ERR_REPLICATION_CANNOT_P2P_RECV 37006
#define D_ERR_REPLICATION_CANNOT_P2P_SEND_ALL 37007
#define D_ERR_REPLICATION_CANNOT_P2P_RECV_ALL 37008
#define D_ERR_REPLICATION_CANNOT_P2P_SCONNECT 37009
#define D_ERR_REPLICATION_CANNOT_P2P_SSEND 37010
#define D_ERR_REPLICATION_CANNOT_P2P_SRECV 37011
#define D_ERR_REPLICATION_CANNOT_P2P_SSEND_ALL 37012
#define D_ERR_REPLICATION_CANNOT_P2P_SRECV_ALL 37013
#define D_ERR_REPLICATION_CANNOT_P2P_WORK 37014
#define D_ERR_REPLICATION_NOT_FOUND 37015
#define D_ERR_REPLICATION_ACK_NOT_FOUND 37016
#define D_ERR_REPLICATION_INVALID_OPERATION 37017
#define D_ERR_REPLICATION_INVALID_EVENT 37018
#define D_ERR_REPLICATION_OPERATION_FAILED 37019
#define D_ERR_REPLICATION_COMMIT_FAILED 37020
#define D_ERR_REPLICATION_ERASE_FAILED 37021
#define D_ERR_REPLICATION_INQUIRE_FAILED 37022
#define D_ERR_REPLICATION_UPDATE_ACK_FAILED 37023
#define D_ERR_REPLICATION_DISPATCH_FAILED 37024
#define D_ERR_REPLICATION_CANNOT_SL_BE_TRANSP 37025
#define D_ERR_REPLICATION_CANNOT_PRUNE_LOG 37026
#define D_ERR_REPLICATION_CANNOT_LOAD_LOG 37027
#define D_ERR_REPLICATION_CANNOT_WORK 37028
#define D_ERR_REPLICATION_CANNOT_VALIDATE_EVENT 37029
#define D_ERR_REPLICATION_TRANS_MISMATCH 37030
#define D_ERR_REPLICATION_CANNOT_SYNC_POINT 37031
#define D_ERR_REPLICATION_UNDEFINED_LIVE_SYNC 37032
#define D_ERR_REPLICATION_CONNECTED_LIVE_SYNC 37033
#define D_ERR_REPLICATION_SELF_LIVE_SYNC 37034
#define D_ERR_REPLICATION_OBJ_IN_USE 37035
#define D_ERR_REPLICATION_CANNOT_BEGIN_TRANS 37036
#define D_ERR_REPLICATION_MAX_NODE_COUNT_REACHED 37037
#define D_ERR_REPL_CANNOT_PREPARE_LS_TRANS 37038
#define D_ERR_REPL_PART_CANNOT_ADD_LOG 37039
#define D_ERR_REPL_COOR_CANNOT_ADD_LOG 37040
/* @@ERROR-CODES-END@@ */

/* DGetErrorString: looks `code` up in the error table. Writes the code's name (at most 44 bytes with
 * the NUL) into `name` and its message (at most 62 bytes) into `message`; either may be null. Returns
 * `code` when it is known, else -999999 with "NOT_LISTED_ERROR" and a default message. Needs no
 * DInitialize. */
DAPI int32_t DGetErrorString(int32_t code, char *name, char *message);
#define D_ERROR_NAME_MAX 44
#define D_ERROR_MESSAGE_MAX 62
#define D_ERROR_NOT_LISTED (-999999)

/* ------------------------------------------------------------------------------------------------
 * Library start and end, log settings
 * ---------------------------------------------------------------------------------------------- */

/* DInitialize: reference-counted start of the library. The first call reads the settings from the
 * environment (HSM_LOG_PATH, HSM_LOG_LEVEL, ... and their legacy KORVAL_ twins), creates the TLS
 * context and reads the load-balance lists. `reserved` is only logged. Returns 0, or D_SSL_CTX_NEW_FAILED
 * (the library then stays uninitialised). */
DAPI int32_t DInitialize(uint32_t reserved);

/* DFinalize: undoes one DInitialize; the last one closes every cached connection, frees the TLS
 * context, stops load balancing and closes the log. Always 0. */
DAPI int32_t DFinalize(void);

#define LP_LOG_PATH 1  /* data: NUL-terminated path */
#define LP_LOG_LEVEL 2 /* data: 32-bit level, data_len 4 */

/* DSetLogParam: sets HSM_LOG_PATH or HSM_LOG_LEVEL in the calling process's environment. The log
 * takes the new value at the next DInitialize from a reference count of 0. `session` is only logged. */
DAPI int32_t DSetLogParam(HSESSIONCTX session, uint32_t param, const void *data, uint32_t data_len,
                          uint32_t flags);

/* DGetLogParam: reads LP_LOG_PATH (text with NUL) or LP_LOG_LEVEL (32-bit) from the environment,
 * with the output-buffer rule (null `data` gives the size in *data_len and 0). */
DAPI int32_t DGetLogParam(HSESSIONCTX session, uint32_t param, void *data, uint32_t *data_len,
                          uint32_t flags);

/* ------------------------------------------------------------------------------------------------
 * Allocator and deprecated exports
 * ---------------------------------------------------------------------------------------------- */

/* DAlloc: allocates `size` bytes from the library's heap; null on failure. Release with DFree. */
DAPI void *DAlloc(uint32_t size);

/* DFree: overwrites the whole block with 0xFF and releases it. Null is ignored. */
DAPI void DFree(void *ptr);

/* Deprecated: both return D_DEPRECATED whatever their arguments. */
DAPI int32_t DGenBarCode(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                         uint32_t a7);
DAPI int32_t DGenerateHIP(uint32_t a1, uint32_t a2, uint32_t a3);

/* ------------------------------------------------------------------------------------------------
 * Sessions
 * ---------------------------------------------------------------------------------------------- */
/* @@SESSIONS-BEGIN@@ */
/* Authentication kinds: the `param` of DOpenSession. */
#define AUTH_ANONYMOUS 1     /* no login; reads host and port */
#define AUTH_USER_PWD 2      /* user and password; reads the first AUTH_DATA_BASE_LEN bytes */
#define AUTH_USER_PWD_EX 16  /* user and password with AUTH_DATA.sub_mode; reads the whole record */
#define AUTH_ACCESS_TOKEN 32 /* 32-byte token in AUTH_DATA.user and .password; AUTH_DATA_BASE_LEN bytes */

/* AUTH_DATA.sub_mode (AUTH_USER_PWD_EX only). */
#define AUTH_SUBMODE_PASSWORD 0 /* password alone */
#define AUTH_SUBMODE_OTP 1      /* password and one-time password: secret/secret_len, 1 to 100 bytes */
#define AUTH_SUBMODE_CERT 2     /* password after a TLS handshake with a client key: secret is an AUTH_CERT_DATA* */

/* Session flags: the `flags` of DOpenSession. 0 means ENCRYPTED_CONN alone. */
#define ENCRYPTED_CONN 0x01   /* the session runs over TLS */
#define USER_INTERACTIVE 0x02 /* logged only */
#define CLEAR_CONN 0x04       /* no TLS, even with ENCRYPTED_CONN */
#define LB_BYPASS 0x08        /* connect to AUTH_DATA.host even when load-balance lists are active */
#define CACHE_BYPASS 0x10     /* never taken from nor given to the session cache */

/* DCloseSession flag: close the connection now instead of keeping it in the session cache. */
#define CLOSE_PHYSICALLY 0x08

/* The login record of DOpenSession. Texts need no NUL when they fill their field (host excepted). */
#pragma pack(push, 4)
typedef struct AUTH_DATA {
  char host[128];        /* HSM address or host name, NUL-terminated */
  int32_t port;          /* TCP port of the HSM */
  char user[16];         /* user name, NUL-padded */
  char password[16];     /* password, NUL-padded */
  uint32_t sub_mode;     /* AUTH_SUBMODE_* (AUTH_USER_PWD_EX only) */
  void *secret;          /* one-time password bytes, or an AUTH_CERT_DATA* */
  uint32_t secret_len;   /* one-time password length */
} AUTH_DATA;
#pragma pack(pop)
#define AUTH_DATA_BASE_LEN 164 /* host, port, user and password: what kinds 1, 2 and 32 read */

/* Certificate login (AUTH_SUBMODE_CERT): the client key and certificate and the HSM's pinned
 * certificate (or its CA). Certificates are PEM (text starting "-----BEGIN CERTIFICATE-----") or DER. */
typedef struct AUTH_CERT_DATA {
  const unsigned char *key_pem;    /* client private key, PEM */
  uint32_t key_pem_len;
  const char *key_passphrase;      /* NUL-terminated, or null */
  const unsigned char *client_cert; /* may be null */
  uint32_t client_cert_len;
  const unsigned char *hsm_cert;   /* pinned HSM certificate or CA; null: verify against the library's trust */
  uint32_t hsm_cert_len;
} AUTH_CERT_DATA;

#ifdef __cplusplus
static_assert(sizeof(AUTH_DATA) == (sizeof(void *) == 8 ? 180 : 176), "AUTH_DATA layout");
static_assert(sizeof(AUTH_CERT_DATA) == (sizeof(void *) == 8 ? 56 : 28), "AUTH_CERT_DATA layout");
#else
_Static_assert(sizeof(AUTH_DATA) == (sizeof(void *) == 8 ? 180 : 176), "AUTH_DATA layout");
_Static_assert(sizeof(AUTH_CERT_DATA) == (sizeof(void *) == 8 ? 56 : 28), "AUTH_CERT_DATA layout");
#endif

/* DOpenSession: opens a session on the HSM named in `auth` (or on a load-balanced server), logging in
 * with authentication kind `param` (AUTH_*); `auth_len` is the size of the record given (at least
 * AUTH_DATA_BASE_LEN, or sizeof(AUTH_DATA) for AUTH_USER_PWD_EX); `flags` are the session flags. Returns
 * 0, or D_ERR_PWD_EXPIRED with a usable session on which the password must be changed (close it after);
 * on any other code *session is left untouched. */
DAPI int32_t DOpenSession(HSESSIONCTX *session, uint32_t param, const AUTH_DATA *auth, uint32_t auth_len,
                          uint32_t flags);

/* DCloseSession: releases *session to the session cache, or closes it (failed sessions, sessions not
 * cached, or `flags` CLOSE_PHYSICALLY); sets *session to null. Always 0. */
DAPI int32_t DCloseSession(HSESSIONCTX *session, uint32_t flags);

/* Session parameters. */
#define SP_SEND_TIMEOUT 2     /* 32-bit socket send time-out in ms (set, get) */
#define SP_RECV_TIMEOUT 4     /* 32-bit socket receive time-out in ms (set, get) */
#define SP_SESSION_CID 32     /* 32-bit session id given by the HSM at login (get) */
#define SP_SESSION_TYPE 64    /* 32-bit SESSION_TYPE_* (get) */
#define SP_SESSION_CIPHER 128 /* negotiated TLS cipher name with its NUL; length 0 without TLS (get) */

/* SP_SESSION_TYPE values. */
#define SESSION_TYPE_CLEAR 1
#define SESSION_TYPE_SSL2 2
#define SESSION_TYPE_SSL3 3
#define SESSION_TYPE_TLS1_0 4
#define SESSION_TYPE_TLS1_1 5
#define SESSION_TYPE_TLS1_2 6
#define SESSION_TYPE_OTHER 7 /* any other TLS version (TLS 1.3) */

/* DSetSessionParam: sets SP_SEND_TIMEOUT or SP_RECV_TIMEOUT (`data` a 32-bit value, `data_len` 4).
 * Returns 0, D_INVALID_CONTEXT, D_INVALID_PARAM (null data), D_INVALID_DATA_LENGTH, D_INVALID_TYPE
 * (other params) or D_SETSOCKOPT_FAILED. */
DAPI int32_t DSetSessionParam(HSESSIONCTX session, uint32_t param, const void *data, uint32_t data_len,
                              uint32_t flags);

/* DGetSessionParam: reads an SP_* value. Null `data` stores the size in *data_len and returns 0; a
 * shorter buffer gives D_MORE_DATA with *data_len unchanged. */
DAPI int32_t DGetSessionParam(HSESSIONCTX session, uint32_t param, void *data, uint32_t *data_len,
                              uint32_t flags);
/* @@SESSIONS-END@@ */

/* ------------------------------------------------------------------------------------------------
 * Load balancing
 * ---------------------------------------------------------------------------------------------- */
/* @@LOAD-BALANCE-BEGIN@@ */
/* Load balancing: instead of the host in AUTH_DATA, DOpenSession connects to the next usable server of
 * the current server list (round robin), skipping servers whose connection failed less than
 * HSM_BALANCE_SUSPEND_TIME seconds ago (default 120), and moves to the next list when every server of
 * the current one failed. Lists come from the files named in HSM_LOAD_BALANCE_LIST (";"-separated, one
 * "host port" pair per line, at most LB_MAX_SERVERS pairs per file) or from DSetLBList. */
#define LB_MAX_LISTS 16   /* lists at most */
#define LB_MAX_SERVERS 16 /* servers per list at most */
#define LB_LIST_SERVERS 1 /* the `param` of DSetLBList and DGetLBList */

/* One server of a list. failure_time and session_count are run-time fields filled by DGetLBList. */
typedef struct LB_SERVER_ENTRY {
  char host[128];         /* address or host name, NUL-terminated (byte 127 is always taken as NUL) */
  int32_t port;           /* TCP port, above 0 */
  uint32_t reserved1;
  int64_t failure_time;   /* calendar time in seconds of the last connection failure, 0 = none */
  uint32_t session_count; /* sessions of this server kept in the session cache */
  uint32_t reserved2;
} LB_SERVER_ENTRY;

/* One list: `servers` points to `count` entries. */
typedef struct LB_SERVER_LIST {
  LB_SERVER_ENTRY *servers;
  uint32_t count;
} LB_SERVER_LIST;

#ifdef __cplusplus
static_assert(sizeof(LB_SERVER_ENTRY) == 152, "LB_SERVER_ENTRY layout");
static_assert(sizeof(LB_SERVER_LIST) == 2 * sizeof(void *), "LB_SERVER_LIST layout");
#else
_Static_assert(sizeof(LB_SERVER_ENTRY) == 152, "LB_SERVER_ENTRY layout");
_Static_assert(sizeof(LB_SERVER_LIST) == 2 * sizeof(void *), "LB_SERVER_LIST layout");
#endif

/* DSetLBList: installs `list_count` lists (1 to LB_MAX_LISTS, each of 1 to LB_MAX_SERVERS servers
 * whose host resolves and whose port is above 0) in place of the current ones; `param` must be
 * LB_LIST_SERVERS. Lists equal to the ones in use keep their positions and failure times. Clears the
 * run-time fields of the caller's entries. Returns 0, D_INVALID_PARAM or D_SET_LOAD_BALANCE_LIST_ERROR. */
DAPI int32_t DSetLBList(uint32_t param, LB_SERVER_LIST *lists, uint32_t list_count, uint32_t reserved);

/* DGetLBList: copies the lists in use, with their run-time fields, into `lists`; `param` must be
 * LB_LIST_SERVERS. Null `lists` stores the number of lists in *list_count and returns 0; a *list_count
 * below that number gives D_MORE_DATA (count unchanged). Every `servers` array of the caller must hold
 * LB_MAX_SERVERS entries: all 16 are cleared before the list's entries are copied. */
DAPI int32_t DGetLBList(uint32_t param, LB_SERVER_LIST *lists, uint32_t *list_count, uint32_t reserved);
/* @@LOAD-BALANCE-END@@ */

/* ------------------------------------------------------------------------------------------------
 * HSM discovery
 * ---------------------------------------------------------------------------------------------- */
/* @@DISCOVERY-BEGIN@@ */
/* DFindHSM service types: 1 finds "hsm.vokl:ip" services, 2 "hsm.vokl:aap" services, and
 * QX_FIND_SRVC_TYPE_ALL every "hsm.vokl" service (it needs the filter QX_FIND_FILTER_TYPE_ALL). */
#define QX_FIND_SRVC_TYPE_ALL 3
/* DFindHSM filter bits; a server is kept when one of the bits set admits it.
 * Type 2: 0x1 keeps the name "$fennik", 0x40000000 every other name.
 * Type 1: 0x1 keeps the model "QRN", 0x40000000 every model but "QRN", 0x2 every model but "QWB",
 * 0x4 every model but "QKV", 0x8 every model but "gzT", 0x10 every model but "ZHSM".
 * Any type: QX_FIND_FILTER_TYPE_ALL keeps every server. */
#define QX_FIND_FILTER_TYPE_ALL 0x80000000u

/* One HSM found by DFindHSM: 88 bytes, no pointers. Texts are NUL-terminated; longer ones are cut. */
typedef struct HSM_SERVER_INFO {
  int32_t port;       /* port of the service URL, 0 when it names none */
  char address[16];   /* host of the service URL, at most 15 characters */
  char name[33];      /* service part after its first "/" (the whole part when it has none) */
  char model[33];     /* service part before its first "/" (empty when it has none) */
  uint8_t padding[2]; /* zero */
} HSM_SERVER_INFO;

#ifdef __cplusplus
static_assert(sizeof(HSM_SERVER_INFO) == 88, "HSM_SERVER_INFO layout");
static_assert(offsetof(HSM_SERVER_INFO, name) == 20 && offsetof(HSM_SERVER_INFO, model) == 53,
              "HSM_SERVER_INFO layout");
#else
_Static_assert(sizeof(HSM_SERVER_INFO) == 88, "HSM_SERVER_INFO layout");
_Static_assert(offsetof(HSM_SERVER_INFO, name) == 20 && offsetof(HSM_SERVER_INFO, model) == 53,
               "HSM_SERVER_INFO layout");
#endif

/* DFindHSM: asks the local network (SLP; settings HSM_SLP_SCOPES, HSM_SLP_TARGETS, HSM_SLP_INTERFACE,
 * HSM_SLP_TIMEOUT_MS) for the HSMs of `service_type` that `filter` admits, at most 160. On success
 * *output_data receives an array of *output_data_len_ptr records (release it with DFree), or null and 0
 * when none was found. `flags` is only logged. Returns 0, D_INVALID_PARAM, D_INTERNAL_ERROR (SLP could
 * not be set up), D_SLP_INTERNAL_ERROR (the search failed) or D_MEMORY_ALLOC. */
DAPI int32_t DFindHSM(uint32_t service_type, uint32_t filter, HSM_SERVER_INFO **output_data,
                      uint32_t *output_data_len_ptr, uint32_t flags);
/* @@DISCOVERY-END@@ */

/* ------------------------------------------------------------------------------------------------
 * Keys
 * ---------------------------------------------------------------------------------------------- */
/* @@KEYS-BEGIN@@ */
/* Key handle: made on a session by DGenerateKey, DGetUserKey, DDuplicateKey (and the import and
 * derivation exports), released by DDestroyKey before the session is closed. */
typedef struct KEY_CTX_ KEY_CTX;
typedef KEY_CTX *HKEYCTX;

/* Key attribute flags (the `flags` of DGenerateKey, the attributes of a key). */
#define EXPORTABLE_KEY 0x00000001 /* the key may leave the HSM (plain export, wrapping) */
#define NO_CRYPTO 0x00000002      /* the key is not for cryptographic use */
#define TEMPORARY_KEY 0x00000004  /* the key lives only as long as its handle */
#define RSA_PUB_EXP3 0x00000800   /* RSA generation with the public exponent 3 (else 65537) */

/* DDestroyKey flag: remove the key's object from the HSM as well. */
#define REMOVE_FROM_HSM 0x00000020
/* DSetKeyParam flag: logged only. */
#define REMOVE_ATTRIBUTE 0x00000040
/* DGetUserKey flag: build the handle from a GET_USR_KEY_OFFLINE record, without the HSM. */
#define GET_USR_KEY_OFFLINE_FLAG 0x00000001

/* Key parameters of DGetKeyParam / DSetKeyParam. */
#define DKP_ALGID 1          /* get: 4-byte alg_id */
#define DKP_IV 2             /* get/set: the IV (block length, or digest length of an HMAC key); not for asymmetric keys */
#define DKP_PADDING 3        /* set: 4 bytes (symmetric 0/1/2, RSA 0/4/5/6); get: symmetric keys only */
#define DKP_MODE 4           /* get/set: 4 bytes, D_MODE_ECB or D_MODE_CBC; not for asymmetric keys */
#define DKP_READ_LOCK 7      /* get: 1 when the key is not exportable; set: accepted, no effect */
#define DKP_ENCRYPTED 8      /* get: 1 when the key is for cryptographic use (no NO_CRYPTO) */
#define DKP_KEYLEN 9         /* get: key length in bytes (RSA: modulus length) */
#define DKP_TEMPORARY_KEY 10 /* get: 1 for a permanent key, 0 for a temporary one */
#define DKP_MAP_VALUE 11     /* get: MAP_VALUE of a map object (read from the HSM) */
#define DKP_BLOCKED 12       /* get: 1 blocked, 0 not (asked from the HSM); set: 4 bytes, 1 block, 0 unblock */
#define DKP_CERT_X509_INFO 13 /* get: certificate information of a certificate object */
#define DKP_SESSION 14       /* get/set: the session handle (data points to an HSESSIONCTX, length sizeof(void *)) */
#define DKP_KEY_ID 15        /* get: the 50-byte object name field */
#define DKP_PUB_KEY_EXP 16   /* get: RSA_PUB_KEY_EXP (public exponent of an RSA key) */
#define DKP_SP80057_INFO 17  /* get: SP80057_INFO (read from the HSM) */
#define DKP_KEY_INFO 18      /* get: GET_USR_KEY_OFFLINE description of the handle */

/* Padding values (DKP_PADDING). */
#define D_NO_PADDING 0
#define D_PKCS5_PADDING 1
#define D_ZERO_PADDING 2
#define D_PKCS1_PADDING 4
#define D_PSS_PADDING 5
#define D_X931_PADDING 6
/* Symmetric modes (DKP_MODE). arc4 keys have mode 0. */
#define D_MODE_ECB 1
#define D_MODE_CBC 2

#define D_KEY_ID_FIELD_LEN 50 /* DKP_KEY_ID */
#define D_MAX_KEY_ID_LEN 49   /* longest object name */

#pragma pack(push, 1)
/* A map object's value: two object types (alg_ids) and names. */
typedef struct MAP_VALUE {
  int32_t type1;
  char id1[33];
  int32_t type2;
  char id2[33];
} MAP_VALUE;
/* The long form of a map value (map-e objects, alg_id 125). */
typedef struct MAP_VALUE_EX {
  int32_t type1;
  char id1[50];
  int32_t type2;
  char id2[50];
} MAP_VALUE_EX;
/* SP 800-57 life-cycle information of a key, as the HSM keeps it. */
typedef struct SP80057_INFO {
  uint64_t key_init;
  uint64_t key_active;
  uint64_t key_proc_s;
  uint64_t key_protect_s;
  uint64_t key_deactivation;
  uint64_t key_c_occur;
  uint64_t key_compromised;
  uint64_t key_archive;
  uint64_t key_last_change;
  uint64_t key_orig_creation;
  uint64_t key_mask;
  uint8_t key_state;
} SP80057_INFO;
#pragma pack(pop)

/* A key held by the caller (DGetUserKey with GET_USR_KEY_OFFLINE_FLAG) or the description of a handle
 * (DKP_KEY_INFO, whose key_data is a copy the caller releases with DFree). */
typedef struct GET_USR_KEY_OFFLINE {
  char key_id[52];
  int32_t alg_id;
  int32_t attributes;
  int32_t temporary;
  uint8_t *key_data;
  uint32_t key_data_len;
} GET_USR_KEY_OFFLINE;

/* DKP_PUB_KEY_EXP: the public exponent, big-endian, in a block the caller releases with DFree. */
typedef struct RSA_PUB_KEY_EXP {
  uint8_t *exponent;
  uint32_t exponent_len;
} RSA_PUB_KEY_EXP;

#ifdef __cplusplus
static_assert(sizeof(MAP_VALUE) == 74, "MAP_VALUE layout");
static_assert(sizeof(MAP_VALUE_EX) == 108, "MAP_VALUE_EX layout");
static_assert(sizeof(SP80057_INFO) == 89, "SP80057_INFO layout");
static_assert(sizeof(GET_USR_KEY_OFFLINE) == (sizeof(void *) == 8 ? 80 : 72), "GET_USR_KEY_OFFLINE layout");
static_assert(sizeof(RSA_PUB_KEY_EXP) == (sizeof(void *) == 8 ? 16 : 8), "RSA_PUB_KEY_EXP layout");
#else
_Static_assert(sizeof(MAP_VALUE) == 74, "MAP_VALUE layout");
_Static_assert(sizeof(MAP_VALUE_EX) == 108, "MAP_VALUE_EX layout");
_Static_assert(sizeof(SP80057_INFO) == 89, "SP80057_INFO layout");
_Static_assert(sizeof(GET_USR_KEY_OFFLINE) == (sizeof(void *) == 8 ? 80 : 72), "GET_USR_KEY_OFFLINE layout");
_Static_assert(sizeof(RSA_PUB_KEY_EXP) == (sizeof(void *) == 8 ? 16 : 8), "RSA_PUB_KEY_EXP layout");
#endif

/* DGenerateKey: creates a key of `alg_id` in the HSM under `key_id` (at most 49 characters) with the
 * key attribute `flags`, and returns its handle in *key. A null key_id makes a temporary key under an
 * invented name (removed from the HSM by DDestroyKey). Returns 0, D_INVALID_CONTEXT, D_INVALID_STATE,
 * D_INVALID_KEY_ID (name too long) or the HSM's code (D_ERR_OBJ_ALREADY_EXISTS for a taken name). */
DAPI int32_t DGenerateKey(HSESSIONCTX session, const char *key_id, uint32_t alg_id, uint32_t flags, HKEYCTX *key);

/* DGetUserKey: handle of an existing HSM object named `key_id` (flags 0), or, with
 * GET_USR_KEY_OFFLINE_FLAG, of the key described by the GET_USR_KEY_OFFLINE record `key_id` points to
 * (nothing is sent). Returns 0, D_ERR_CANNOT_OPEN_OBJ for a missing object, or another code. */
DAPI int32_t DGetUserKey(HSESSIONCTX session, const char *key_id, uint32_t flags, HKEYCTX *key);

/* DDuplicateKey: a copy of `key` in *new_key (same session and object; a copy of a temporary key is
 * temporary too). `flags` is logged only. Returns 0, D_INVALID_KEY or D_MEMORY_ALLOC. */
DAPI int32_t DDuplicateKey(HKEYCTX key, uint32_t flags, HKEYCTX *new_key);

/* DDestroyKey: releases *key and sets it to null. A temporary key, or any key with REMOVE_FROM_HSM,
 * is first removed from the HSM; when that fails its code is returned and the handle stays valid
 * (a temporary key whose object is already gone is released with 0). Null gives 0. */
DAPI int32_t DDestroyKey(HKEYCTX *key, uint32_t flags);

/* DGetKeyParam: reads the DKP_* parameter `param` into data (null asks for the size in *data_len);
 * D_MORE_DATA with the size needed when *data_len is short. Returns 0, D_INVALID_KEY, D_INVALID_TYPE
 * (unknown param), D_INVALID_KEY_ALG (not for this key), or the HSM's code. */
DAPI int32_t DGetKeyParam(HKEYCTX key, uint32_t param, void *data, uint32_t *data_len, uint32_t flags);

/* DSetKeyParam: sets DKP_IV, DKP_PADDING, DKP_MODE, DKP_BLOCKED, DKP_SESSION (DKP_READ_LOCK is
 * accepted with no effect); the handle is unchanged when it fails. Returns 0, D_INVALID_KEY,
 * D_INVALID_TYPE, D_INVALID_DATA_LENGTH, D_INVALID_KEY_ALG, D_INVALID_PADDING, D_INVALID_MODE,
 * D_INVALID_FLAG, D_INVALID_PARAM or the HSM's code. */
DAPI int32_t DSetKeyParam(HKEYCTX key, uint32_t param, const void *data, uint32_t data_len, uint32_t flags);

/* DRemoveObj / DRemoveKey: remove one object (key, certificate, file ...) from the HSM. */
DAPI int32_t DRemoveObj(HSESSIONCTX session, const char *object_id);
DAPI int32_t DRemoveKey(HSESSIONCTX session, const char *key_id);
/* DRemoveMapObj: removes a map object. */
DAPI int32_t DRemoveMapObj(HSESSIONCTX session, const char *map_object_id);

/* DRenameObj: renames an object (names of at most 49 characters; D_INVALID_KEY_ID otherwise).
 * `flags` is logged only. D_ERR_OBJ_ALREADY_EXISTS when the new name is taken. */
DAPI int32_t DRenameObj(HSESSIONCTX session, const char *object_id, const char *new_object_id, uint32_t flags);

/* DGenerateMapObj: creates the map object `map_id` pairing two objects (names of at most 32
 * characters; D_INVALID_KEY_ID otherwise). A null object id stores an empty name and type 0. */
DAPI int32_t DGenerateMapObj(HSESSIONCTX session, const char *map_id, const char *object_1_id,
                             uint32_t object_1_alg_id, const char *object_2_id, uint32_t object_2_alg_id);

/* DGetObjInfo: reads a map object's value: alg_id ALG_OBJ_MAP gives a MAP_VALUE, ALG_OBJ_MAP_E a
 * MAP_VALUE_EX (output-buffer rule: D_MORE_DATA with the record size). D_INVALID_ALG_ID for other ids. */
DAPI int32_t DGetObjInfo(HSESSIONCTX session, const char *object_id, uint32_t alg_id, void *data, uint32_t *data_len);
/* @@KEYS-END@@ */

/* ------------------------------------------------------------------------------------------------
 * Hashes, signatures and verification
 * ---------------------------------------------------------------------------------------------- */
/* @@HASH-SIGN-BEGIN@@ */
/* Hash handle: made on a session by DCreateHash (an offline hash needs no session), released by
 * DDestroyHash before the session is closed. */
typedef struct HASH_CTX_ HASH_CTX;
typedef HASH_CTX *HHASHCTX;

/* DCreateHash flags. */
#define D_OFFLINE_HASH 0x1 /* compute MD5, SHA-1 or SHA-224 locally, without the HSM */

/* Hash parameters (DGetHashParam, DSetHashParam). */
#define DHP_ALGID 1      /* get: the hash alg_id, 4 bytes */
#define DHP_HASH_VALUE 2 /* get: the value (finishes the hash); set: a value computed elsewhere */
#define DHP_HASH_SIZE 4  /* get: the value's size, 4 bytes */

/* DHashSessionKey flags. */
#define DHS_LITTLE_ENDIAN 0x1 /* hash the key's bytes in reverse order */

/* DCreateHash: makes a hash handle for `alg_id`: a hash id (ALG_MD5 ... ALG_SHA3_512), ALG_IDENTITY_FUNC
 * (collects the data for EdDSA), an HMAC id (ALG_HMAC_*, with an HMAC `key` of the same id) or a CMAC
 * id (ALG_CMAC_*, with a 3DES or AES `key` named by at most 32 characters). `flags` D_OFFLINE_HASH
 * hashes MD5, SHA-1 or SHA-224 locally. Nothing is sent yet. Returns 0 and *hash, or D_INVALID_PARAM,
 * D_INVALID_CONTEXT, D_INVALID_TYPE (key and id do not match), D_INVALID_KEY_ID, D_INVALID_ALG_ID. */
DAPI int32_t DCreateHash(HSESSIONCTX session, uint32_t alg_id, HKEYCTX key, uint32_t flags, HHASHCTX *hash);

/* DHashData: feeds `data_len` bytes into the hash (the HSM receives them in pieces of 2048 bytes).
 * D_INVALID_HASH_STATE once the value is known. `flags` is only logged. */
DAPI int32_t DHashData(HHASHCTX hash, const uint8_t *data, uint32_t data_len, uint32_t flags);

/* DGetHashParam: reads DHP_ALGID or DHP_HASH_SIZE (a null `data` or a length below 4 gives D_MORE_DATA
 * and 4 in *data_len) or DHP_HASH_VALUE (a null `data` gives 0 and the size; reading finishes the hash;
 * D_INVALID_HASH_STATE before any data; D_MORE_DATA with the size when the buffer is short). */
DAPI int32_t DGetHashParam(HHASHCTX hash, uint32_t param, uint8_t *data, uint32_t *data_len, uint32_t flags);

/* DSetHashParam: DHP_HASH_VALUE only: sets the value of a fresh hash (exactly the hash size, else
 * D_INVALID_DATA_LENGTH), which is then finished, so that a hash computed elsewhere can be signed. */
DAPI int32_t DSetHashParam(HHASHCTX hash, uint32_t param, const uint8_t *data, uint32_t data_len,
                           uint32_t flags);

/* DDuplicateHash: copies a hash. The copy shares the session, the key and the HSM's context: feeding or
 * finishing one of two copies of an HSM hash changes the other's HSM state; local state (offline
 * digests, collected identity data, a known value) is independent. */
DAPI int32_t DDuplicateHash(HHASHCTX hash, uint32_t flags, HHASHCTX *new_hash);

/* DDestroyHash: ends an open HSM hash and releases *hash (set to null). If the HSM refuses to end it the
 * handle stays valid and the code is returned; after a connection failure, or when the HSM no longer
 * knows the hash (D_ERR_INVALID_CTX), the handle is released and the code returned. */
DAPI int32_t DDestroyHash(HHASHCTX *hash);

/* DHashSessionKey: feeds the bytes of an exportable DES or 3DES `key` into `hash` (reversed with
 * DHS_LITTLE_ENDIAN). */
DAPI int32_t DHashSessionKey(HKEYCTX key, HHASHCTX hash, uint32_t flags);

/* DigestInfo kinds of DDoRSAPadding (the DER prefix put before the data). */
#define D_RSA_DIGEST_NONE 0
#define D_RSA_DIGEST_MD5 2
#define D_RSA_DIGEST_SHA1 3
#define D_RSA_DIGEST_SHA256 4
#define D_RSA_DIGEST_SHA384 5
#define D_RSA_DIGEST_SHA512 6
#define D_RSA_DIGEST_SHA224 7

/* DDoRSAPadding: builds a PKCS #1 v1.5 block of type `block_type` (0, 1 or 2) and `block_len` bytes in
 * `out` from *data_len bytes of `data`, with the DigestInfo prefix of `hash_kind` before the data.
 * Returns 1 on success, 0 when `out` is null or the data does not fit (data and prefix at most
 * block_len - 11 for types 1 and 2, block_len - 3 for type 0). Not an error code. */
DAPI int32_t DDoRSAPadding(HSESSIONCTX session, uint32_t block_type, uint8_t *out, const uint8_t *data,
                           const uint32_t *data_len, uint32_t block_len, uint32_t hash_kind);

/* Signing flags (DSignHash, DSignHashedData). */
#define D_SIGN_NO_HASH_OID 0x1   /* RSA: pad the hash bytes as they are (no DigestInfo), key operation in the HSM */
#define D_SIGN_HSM 0x2           /* RSA: the HSM pads and signs (unless D_SIGN_NO_HASH_OID) */
#define D_SIGN_P11_ECDSA 0x4     /* ECDSA: r and s side by side (the legacy PKCS #11 form) instead of DER */

/* DSignHash: signs the value of `hash` with the private `key` (RSA, EC or EdDSA; EdDSA keys sign the
 * data of an ALG_IDENTITY_FUNC hash). A null `signature` gives D_MORE_DATA and the largest signature
 * size in *signature_len; a short buffer gives D_MORE_DATA with the size needed. Reading the value
 * finishes the hash. RSA keys sign with their DKP_PADDING (PKCS #1 v1.5 by default). */
DAPI int32_t DSignHash(HHASHCTX hash, HKEYCTX key, uint32_t flags, uint8_t *signature, uint32_t *signature_len);

/* DSignHashedData: as DSignHash over `data` (a hash value of `hash_alg`, or for EdDSA keys the message
 * with hash_alg ALG_IDENTITY_FUNC). A null `signature` gives 0 and the largest signature size. */
DAPI int32_t DSignHashedData(HKEYCTX key, const uint8_t *data, uint32_t data_len, uint32_t hash_alg,
                             uint32_t flags, uint8_t *signature, uint32_t *signature_len);

/* Room the caller leaves at the start of a DBatchSign buffer. */
#define D_BATCH_SIGN_HEADER_LEN 58

/* DBatchSign: applies the RSA private `key` to `block_count` ready-made blocks of the key's length in
 * one request. `blocks` holds D_BATCH_SIGN_HEADER_LEN bytes of room and then the blocks; the results
 * replace the blocks. `flags` is only logged. */
DAPI int32_t DBatchSign(HKEYCTX key, uint8_t *blocks, uint32_t block_count, uint32_t flags);

/* DPowerSignHash: the HSM hashes `data` with `alg_id` (a hash id) and signs it with the RSA key
 * `key_id` (at most 32 characters), PKCS #1 v1.5. The signature comes back in *signature (release
 * with DFree) and its length in *signature_len; an empty answer leaves both untouched. */
DAPI int32_t DPowerSignHash(HSESSIONCTX session, const char *key_id, uint32_t alg_id, uint32_t data_len,
                            const uint8_t *data, uint32_t *signature_len, uint8_t **signature);

/* Verification flags (DVerifySignature). */
#define D_VERIFY_NO_HASH_OID 0x1 /* RSA PKCS #1 v1.5 signature over the bare hash (no DigestInfo) */
#define D_VERIFY_P11_ECDSA 0x2   /* the signature is r and s side by side (legacy PKCS #11 form) */

/* Result of a local check when an OpenSSL object cannot be set up. It has no row in the error table:
 * treat it as a general failure. */
#define D_VERIFY_SETUP_FAILED 4

/* DVerifySignature: checks `signature` over the value of `hash` (EdDSA: the data of an identity hash)
 * with the public key of `key` (a public-key handle's own key, or the public key of a private key,
 * exported from the HSM), locally with OpenSSL. RSA keys use their DKP_PADDING (PKCS #1 v1.5, PSS with
 * any salt length, X9.31). Returns 0 (valid), D_INVALID_SIGNATURE, D_INTERNAL_ERROR, D_INVALID_PADDING,
 * D_INVALID_KEY_ALG, D_VERIFY_SETUP_FAILED, or the failure of reading the hash or the key. */
DAPI int32_t DVerifySignature(HHASHCTX hash, const uint8_t *signature, uint32_t signature_len, HKEYCTX key,
                              uint32_t flags);
/* @@HASH-SIGN-END@@ */

#ifdef __cplusplus
}
#endif

/* Object metadata and the HSM's PKCS #11 token information. */
#include "qelvo/metadata.h"
/* Encryption and decryption. */
#include "qelvo/crypt.h"

#endif /* QELVOLIB_H */
