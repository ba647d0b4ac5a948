/*
 * qelvo/errors.h - error codes and their names and messages
 * Part of the public interface of libqelvolib.so; include "qelvolib.h" or this header alone.
 */
#ifndef QELVO_ERRORS_H
#define QELVO_ERRORS_H

#include "qelvo/base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------------
 * Error codes (each has a name and an English message through DGetErrorString)
 *
 * This list is the only one: the library builds its table of names and messages from the lines
 * between the two markers below, in their order. One code a line, written exactly as
 *   #define NAME value  followed by the message in a comment
 * (value a decimal number, in parentheses when negative). A code listed twice keeps the message of
 * its first line. Comment lines of their own and #ifndef/#endif guards are allowed; nothing else is.
 * ---------------------------------------------------------------------------------------------- */
/* @@ERROR-CODES-BEGIN@@ */
/* The library's own codes. */
#ifndef SUCCESS
#define SUCCESS 0 /* Operation is successful. */
#endif
#define D_SOCKET_FAILED (-10) /* Failed to create socket. */
#define D_GETHOSTNAME_FAILED (-11) /* Failed to resolve HSM address. */
#define D_CONNECT_FAILED (-12) /* Failed to connect to the HSM. */
#define D_SEND_FAILED (-13) /* Failed to send data. */
#define D_RECV_FAILED (-14) /* Failed to receive data. */
#define D_INVALID_PACKAGE_SIZE (-15) /* Invalid package size. */
#define D_SETSOCKOPT_FAILED (-16) /* Failed to set socket options. */
#define D_GETSOCKOPT_FAILED (-17) /* Failed to get socket options. */
#define D_ALL_LOAD_BALANCE_HSM_FAILED (-18) /* All HSM in the load balance list are unavailable. */
#define D_SSL_CTX_NEW_FAILED 1 /* Failed to create new SSL context. */
#define D_SSL_NEW_FAILED 2 /* Failed to create TLS structure. */
#define D_SSL_CONNECT_FAILED 3 /* Failed to initiate TLS handshake with HSM. */
#define D_SSL_GERNERAL_ERROR 3 /* General underlying crypto library error. */
#define D_WSASTARTUP 2001 /* Invalid Winsock (Windows Socket) DLL version. */
#define D_MEMORY_ALLOC 2002 /* Memory allocation failure. */
#define D_INVALID_PARAM 1001 /* Invalid parameter passed to the API. */
#define D_INVALID_TYPE 1002 /* Invalid type passed to the API. */
#define D_INVALID_STATE 1003 /* The handle state is invalid. */
#define D_LOGGING_NOT_STARTED 1004 /* Logging not started. */
#define D_MORE_DATA 1005 /* More data required. */
#define D_INVALID_RESPONSE 1006 /* Invalid response from the HSM. */
#define D_INVALID_CONTEXT 1007 /* Invalid context. */
#define D_KEY_GEN_ERROR 1008 /* Failure at key generation. */
#define D_KEY_DEL_ERROR 1009 /* Falha ao remover chave. */
#define D_KEY_NOT_EXISTS 1010 /* Key does not exist. */
#define D_INVALID_DATA_LENGTH 1011 /* Invalid input data size. */
#define D_INVALID_KEY_ALG 1012 /* Invalid key algorithm. */
#define D_INVALID_PADDING 1013 /* Invalid padding. */
#define D_INVALID_KEY 1014 /* Invalid key. */
#define D_BAD_DATA 1015 /* Invalid input data. */
#define D_INVALID_PUBKEY 1016 /* Invalid public key. */
#define D_INVALID_ALG_ID 1017 /* Invalid algorithm. */
#define D_INVALID_HASH 1018 /* Invalid hash. */
#define D_INIT_HASH_FAILED 1019 /* Failed to initiate hash operation. */
#define D_INVALID_HASH_STATE 1020 /* Invalid hash state. */
#define D_END_HASH_FAILED 1021 /* Failed to end hash operation. */
#define D_GET_INFO_ERROR 1022 /* Failed to recover HSM informations. */
#define D_INVALID_PIN_LEN 1023 /* Invalid PIN length. */
#define D_OPEN_FILE_FAILED 1025 /* Failed to open local machine file. */
#define D_BACKUP_FAILED 1026 /* Failed to backup HSM. */
#define D_RESTORE_FAILED 1027 /* Failed to restore HSM. */
#define D_INVALID_CALLBACK 1028 /* Invalid callback function. */
#define D_NOT_IMPLEMENTED 1029 /* Functionality not implemented. */
#define D_AUTH_FAILED 1030 /* Authentication failed. */
#define D_INVALID_CLEAR_OP 1031 /* Invalid clear session operation. */
#define D_CHANGE_PWD_ERROR 1032 /* Failed to change user's password. */
#define D_PWD_SIZE_ERROR 1033 /* Invalid password size. */
#define D_IMPORT_KEY_ERROR 1034 /* Failed to import key. */
#define D_INVALID_KEY_ID 1035 /* Invalid key name. */
#define D_INVALID_FLAG 1036 /* Invalid flag passed to the API. */
#define D_INVALID_SIGNATURE 1037 /* Invalid signature. */
#define D_INVALID_PUB_KEY 1038 /* Invalid public key. */
#define D_INVALID_KEY_STATE 1039 /* Invalid key state. */
#define D_CREATE_USER_ERROR 1040 /* Failed to create user. */
#define D_NO_MORE_OBJECT 1041 /* No more objects to receive from HSM. */
#define D_PUT_ENV_VAR_FAILED 1042 /* Failed to set environment variable. */
#define D_INVALID_FILE_SIZE 1043 /* Invalid file size. */
#define D_INVALID_TEXT_SIZE 1044 /* Invalid text size. */
#define D_FILE_ACCESS_ERROR 1045 /* Failed to access file. */
#define D_INVALID_COUNTER 1046 /* Invalid counter. */
#define D_INVALID_MODE 1047 /* Invalid encryption mode. */
#define D_INVALID_STRUCT_ID 1048 /* Invalid structure ID. */
#define D_INVALID_IP_ADDRESS 1049 /* Invalid IP Address. */
#define D_GET_PEER_IP_ERROR 1050 /* Failed to get peer IP address. */
#define D_CERTIFICATE_PARSE_FAILED 1051 /* Failed to parse certificate. */
#define D_INVALID_KEY_PART_1 1052 /* Invalid key part 1. */
#define D_INVALID_KEY_PART_2 1053 /* Invalid key part 2. */
#define D_INVALID_KEY_PART_3 1054 /* Invalid key part 3. */
#define D_VERIFY_DAC_FAILED 1055 /* DAC verification failed. */
#define D_DEPRECATED 1056 /* This functionality is deprecated. */
#define D_NO_MATCHING_KEY_FOUND 1057 /* No matching key found. */
#define D_CALLBACK_ERROR 1058 /* Callback function failed. */
#define D_INTERNAL_ERROR 1059 /* Internal failure. */
#define D_KEY_NOT_EXPORTABLE_ERROR 1060 /* The key is not exportable. */
#define D_INVALID_SPB_ID 1062 /* Invalid SPB ID. */
#define D_JSON_PARSE_ERROR 1063 /* The JSON parse has failed. */
#define D_JSON_PARSE_WRONG_TYPE_ERROR 1064 /* The JSON parse has failed because of a wrong type request. */
#define D_JSON_SET_VALUE_ERROR 1065 /* The JSON has failed to set new value to object. */
#define D_JSON_UNSET_VALUE_ERROR 1066 /* The JSON has failed to unset the value from the object. */
#define D_JSON_VALUE_NOT_FOUND 1067 /* The JSON value was not found in the requested object. */
#define D_JSON_OBJ_CREATE_ERROR 1068 /* The JSON object could not be created. */
#define D_SLP_PARSE_ERROR 1069 /* Failed to parse server SLP response. */
#define D_SLP_INTERNAL_ERROR 1070 /* Failed to execute SLP operation. */
#define D_SLP_TOO_MANY_SERVERS_ERROR 1071 /* Failure due to excessive HSM server responses. */
#define D_INVALID_SERVER_VERSION 1072 /* The server version is not compatible with the operation. */
#define D_GENERATE_PKCS12_ERROR 1073 /* Failed to generate PKCS#12. */
#define D_SET_LOAD_BALANCE_LIST_ERROR 1074 /* Failed to set load balance list. */
#define D_KEEP_ALIVE_ERROR 3001 /* Keep alive error. */
#define D_RECEIVE_LOG_ERROR 3002 /* Failed to receive logs. */
#define D_ERROR_NOTIFY 3003 /* Notification failure from server. */
/* Codes passed through from the HSM (5000 and above). The second lines for 0 and 5040 are never
 * returned by DGetErrorString. */
#define D_SUCCESS 0 /* Operation is successful. */
#define D_ERR_UNKNOWN 5000 /* Unknown condition/scenario found. */
#define D_ERR_NET_FAIL 5001 /* Network subsystem failure. */
#define D_ERR_ACCESS_DENIED 5002 /* Security subsystem access-denied. */
#define D_ERR_CANNOT_CREATE_OBJ 5003 /* Storage layer could not create an object. */
#define D_ERR_CANNOT_OPEN_OBJ 5004 /* Storage layer could not open an object. */
#define D_ERR_CANNOT_DEL_OBJ 5005 /* Storage layer could not delete an object. */
#define D_ERR_CANNOT_ALLOC_RES 5006 /* Resource could not be allocated. */
#define D_ERR_INVALID_CTX 5007 /* Invalid context. */
#define D_ERR_INVALID_OPERATION 5008 /* Invalid operation. */
#define D_ERR_INVALID_KEY 5009 /* Invalid key. */
#define D_ERR_NO_TLS_USED 5010 /* Requested operation must be made through encrypted channel. */
#define D_ERR_CANNOT_CHANGE_PWD 5011 /* Password could not be changed. */
#define D_ERR_OBJ_NOT_EXPORTABLE 5012 /* Obj extraction failure (by means of policy violation). */
#define D_ERR_USR_ALREADY_EXISTS 5013 /* User already exists. */
#define D_ERR_INVALID_USR_NAME 5014 /* Invalid user name. */
#define D_ERR_CANNOT_CREATE_USR 5015 /* User could not be created. */
#define D_ERR_NO_MORE_LOG_SLOTS 5016 /* There are no more remote log resources available. */
#define D_ERR_CANNOT_DELETE_USR 5017 /* User could not be deleted. */
#define D_ERR_CANNOT_DELETE_MASTER 5018 /* The master user cannot be deleted. */
#define D_ERR_NOT_IMPLEMENTED 5019 /* Operation not implemented. */
#define D_ERR_USR_NOT_FOUND 5020 /* User not found. */
#define D_ERR_INVALID_PAYLOAD 5021 /* Invalid payload. */
#define D_ERR_OBJ_ALREADY_EXISTS 5022 /* Storage layer could not create object with existing id. */
#define D_ERR_INVALID_OBJ_NAME 5023 /* Invalid object name. */
#define D_ERR_OBJ_IN_USE 5024 /* Object is in use. */
#define D_ERR_CANNOT_WRITE_BACKUP_BLOB 5025 /* Backup blob could not be written. */
#define D_ERR_CANNOT_OPEN_BACKUP_BLOB 5026 /* Backup blob could not be opened. */
#define D_ERR_CANNOT_RESTORE_BACKUP_BLOB 5027 /* Backup blob could not be restored. */
#define D_ERR_INVALID_BACKUP_PIN_OR_LEN 5028 /* Invalid backup PIN or PIN length. */
#define D_ERR_INVALID_XML_SIGNATURE 5029 /* Invalid XML signature. */
#define D_ERR_INVALID_CERTIFICATE 5030 /* Invalid certificate. */
#define D_ERR_VERIFY_XML_FAILED 5031 /* XML verification failed. */
#define D_ERR_INVALID_XML 5032 /* Invalid XML. */
#define D_ERR_SIGN_XML_FAILED 5033 /* XML signing failed. */
#define D_ERR_UPACK_VERIFY_FAILED 5034 /* Update package verification failed. */
#define D_ERR_CANNOT_TRUNCATE_LOG 5035 /* Log could not be truncated. */
#define D_ERR_CANNOT_BACKUP_OLD_LOG 5036 /* Old log could not be backed up. */
#define D_ERR_CERTIFICATE_EXPIRED 5037 /* Certificate is expired. */
#define D_ERR_CERTIFICATE_FAILED 5038 /* Certificate validation failed. */
#define D_ERR_CERTIFICATE_NOT_FOUND 5039 /* Certificate not found. */
#define D_ERR_CERTIFICATE_REVOKED 5040 /* Informed certificated is revoked. */
#define D_ERR_CERTIFICATE_ISSUER_FAILED 5041 /* Certificate issuer validation failed. */
#define D_ERR_CERTIFICATE_NOT_YET_VALID 5042 /* Certificate is not yet valid. */
#define D_ERR_CERT_EXPIRED_SIGN_VALID 5043 /* Certificate is expired, but the signature is valid. */
#define D_ERR_CRL_EXPIRED 5044 /* CRL is expired. */
#define D_ERR_INVALID_CRL_SIGN 5045 /* Invalid CRL signature. */
#define D_ERR_CRL_CERT_MISMATCH 5046 /* CRL and certificate do not match. */
#define D_ERR_CERT_REVOKED 5040 /* Informed certificated is revoked. */
#define D_ERR_CERT_REVOKED_LIBCLIENT_FIX1 5047 /* Certificate is revoked. */
#define D_ERR_ACCESS_DENIED_TOKEN_NOT_NEEDED 5048 /* Security subsystem access-denied. */
#define D_ERR_ACCESS_DENIED_TOKEN_NEEDED 5049 /* Security subsystem access-denied. */
#define D_ERR_CERT_REVOKED_CRL_VAL_UNUSED 5050 /* Certificate is revoked; CRL validity was not checked. */
#define D_ERR_CERT_VALID_CRL_VAL_UNUSED 5051 /* Certificate is valid; CRL validity was not checked. */
#define D_ERR_CANNOT_PARSE_XML 5052 /* XML could not be parsed. */
#define D_ERR_CANNOT_CREATE_XML_SIG_TEMPL 5053 /* XML signature template could not be created. */
#define D_ERR_CANNOT_ADD_XML_SIG_TEMPL_REF 5054 /* Reference could not be added to XML signature template. */
#define D_ERR_CANNOT_ADD_XML_SIG_TEMPL_TRANS 5055 /* Transform could not be added to XML signature template. */
#define D_ERR_CANNOT_ADD_XML_SIG_KEY_INFO 5056 /* Key info could not be added to XML signature. */
#define D_ERR_CANNOT_ADD_XML_SIG_KEY_CERT 5057 /* Key certificate could not be added to XML signature. */
#define D_ERR_CANNOT_ALLOC_XML_SIG_CTX 5058 /* XML signature context could not be allocated. */
#define D_ERR_CANNOT_PARSE_DER_PRIV_KEY 5059 /* DER private key could not be parsed. */
#define D_ERR_XML_CANNOT_LOAD_PRIV_KEY 5060 /* XML: private key could not be loaded. */
#define D_ERR_XML_CANNOT_LOAD_CERT 5061 /* XML: certificate could not be loaded. */
#define D_ERR_XML_CANNOT_CREATE_KEY_MNG 5062 /* XML: key manager could not be created. */
#define D_ERR_XML_CANNOT_INIT_KEY_MNG 5063 /* XML: key manager could not be initialized. */
#define D_ERR_XML_CANNOT_LOAD_TRUSTED_CERTS 5064 /* XML: trusted certificates could not be loaded. */
#define D_ERR_XML_SIG_NODE_NOT_FOUND 5065 /* XML: signature node not found. */
#define D_ERR_XML_CERT_NODE_NOT_FOUND 5066 /* XML: certificate node not found. */
#define D_ERR_XML_CANNOT_DECODE_CERT_NODE 5067 /* XML: certificate node could not be decoded. */
#define D_ERR_CANNOT_PARSE_DER_CERT 5068 /* DER certificate could not be parsed. */
#define D_ERR_CANNOT_DECODE_XML_COMPRESS 5069 /* Compressed XML could not be decoded. */
#define D_ERR_INVALID_CERTIFICATE_NULL_RES 5070 /* Invalid certificate (null result). */
#define D_ERR_CANNOT_RECREATE_MASTER 5071 /* The master user cannot be recreated. */
#define D_ERR_CANNOT_CREATE_USR_STORAGE1 5072 /* User storage could not be created (stage 1). */
#define D_ERR_CANNOT_CREATE_USR_STORAGE2 5073 /* User storage could not be created (stage 2). */
#define D_ERR_CANNOT_CREATE_USR_DEFAULT_ACL 5074 /* User default ACL could not be created. */
#define D_ERR_CANNOT_ALLOC_CTX 5075 /* Context could not be allocated. */
#define D_ERR_CANNOT_LOAD_PRIV_KEY 5076 /* Private key could not be loaded. */
#define D_ERR_CANNOT_DECODE_PUB_KEY 5077 /* Public key could not be decoded. */
#define D_ERR_CANNOT_GENERATE_RND_DATA 5078 /* Random data could not be generated. */
#define D_ERR_CACHE_LAYER_EXHAUSTED 5079 /* Cache layer exhausted. */
#define D_ERR_RSA_POWER_SIGN_FAILED 5080 /* RSA signature (power operation) failed. */
#define D_ERR_CANNOT_GET_SYS_INFO 5100 /* System information could not be read. */
#define D_ERR_CANNOT_ALLOC_UPACK_ID 5101 /* Update package ID could not be allocated. */
#define D_ERR_CANNOT_ALLOC_UPACK_PATH 5102 /* Update package path could not be allocated. */
#define D_ERR_CANNOT_WRITE_UPACK_OBJ 5103 /* Update package object could not be written. */
#define D_ERR_INVALID_CRL 5104 /* Invalid CRL. */
#define D_ERR_OPERATION_FAILED 5105 /* Operation failed. */
#define D_ERR_GET_USR_ACL_FAILED 5106 /* User ACL could not be read. */
#define D_ERR_INVALID_SIGNATURE 5107 /* Invalid signature. */
#define D_ERR_CANNOT_GENERATE_SOFT_TOKEN 5108 /* Soft token could not be generated. */
#define D_ERR_INVALID_SECRET 5109 /* Invalid secret. */
#define D_ERR_ACCESS_DENIED_USR_BLOCKED 5120 /* Security subsystem access-denied and user blocked. */
#define D_ERR_INVALID_IMEI 5121 /* Invalid IMEI. */
#define D_ERR_REPLAY_DETECTED 5122 /* One Time Password (OTP) replay detected. */
#define D_ERR_NON_APPROVED_OPERATION 5123 /* Operation not approved in the current mode. */
#define D_ERR_ACCESS_DENIED_OBJ_BLOCKED 5124 /* Security subsystem denied access to blocked object. */
#define D_ERR_DRBG_CONTINUOUS_TEST 5125 /* DRBG continuous test failed. */
#define D_ERR_RSA_CONTINUOUS_TEST 5126 /* RSA continuous test failed. */
#define D_ERR_ECC_CONTINUOUS_TEST 5127 /* ECC continuous test failed. */
#define D_ERR_DES_CONTINUOUS_TEST 5128 /* DES continuous test failed. */
#define D_ERR_AES_CONTINUOUS_TEST 5129 /* AES continuous test failed. */
#define D_ERR_CANNOT_UPDATE_OBJ 5175 /* Storage layer could not update an object. */
#define D_ERR_CANNOT_GET_PWD_POLICY 5176 /* Password policy could not be read. */
#define D_ERR_PWD_BLOCKED_BY_POLICY 5177 /* Password length/formation error. */
#define D_ERR_PWD_EXPIRED 5178 /* Password change requested, or a-token is expired. */
#define D_ERR_CERT_VALID_CRL_VAL_UNUSED_CRL_EXPIRED 5179 /* Certificate is valid; CRL is expired and was not checked. */
#define D_ERR_CERT_VALID_CRL_EXPIRED 5180 /* Certificate is valid, but the CRL is expired. */
#define D_ERR_INVALID_CERT_SIGN 5181 /* Invalid certificate signature. */
#define D_ERR_CANNOT_LOAD_CORRUPTED_OBJ 5200 /* Corrupted object could not be loaded. */
#define D_ERR_INVALID_CERT_ISPB_MISMATCH 5230 /* Invalid certificate: ISPB mismatch. */
#define D_ERR_INVALID_CA 5231 /* Invalid CA. */
#define D_ERR_DEPRECATED_FUNCTION 5303 /* Function is deprecated. */
#define D_ERR_SERVER_BUSY 5304 /* Server is overloaded. */
#define D_ERR_SL_BE_BUSY 5305 /* Storage layer back end is busy. */
#define D_ERR_SVMK_MISMATCH 5306 /* SVMK mismatch. */
#define D_ERR_INVALID_CERT_SN_MISMATCH 5307 /* Invalid certificate: serial number mismatch. */
#define D_ERR_CANNOT_DEC_SYM_KEY 5308 /* Symmetric key could not be decrypted. */
#define D_ERR_CANNOT_REC_SYM_KEY 5309 /* Symmetric key could not be recovered. */
#define D_SUCCESS_CANNOT_OPEN_OBJ_AT_REPL 5401 /* Success; object could not be opened during replication. */
#define D_ERR_CANNOT_OPEN_INVALID_OBJ_AT_REPL 5402 /* Invalid object could not be opened during replication. */
#define D_ERR_CANNOT_SL_BE_CHECK_OBJ 5500 /* Storage layer back end could not check an object. */
#define D_ERR_CANNOT_WRITE_AUTH_INFO_OBJ 5501 /* Authentication info object could not be written. */
#define D_ERR_CANNOT_GEN_RSA_KEY 5502 /* RSA key could not be generated. */
#define D_ERR_CANNOT_GEN_ECC_CURVE 5503 /* ECC curve could not be generated. */
#define D_ERR_CANNOT_GEN_ECC_KEY 5504 /* ECC key could not be generated. */
#define D_ERR_CANNOT_GEN_ECC_DER 5505 /* ECC DER encoding could not be generated. */
#define D_ERR_CANNOT_GEN_ECC_DER_KEY 5506 /* ECC DER key could not be generated. */
#define D_ERR_CANNOT_CREATE_UNKNOWN_OBJ 5507 /* Object of unknown type could not be created. */
#define D_ERR_CANNOT_WRITE_HSM_MODE 5508 /* HSM mode could not be written. */
#define D_ERR_CANNOT_WRITE_LOGIN_BLOCK_INFO 5509 /* Login block information could not be written. */
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_OBJ 5510 /* Live sync object could not be set up. */
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_OBJ 5511 /* Live sync object could not be created. */
#define D_ERR_CANNOT_OPEN_LOG 5512 /* Log could not be opened. */
#define D_ERR_COULD_NOT_OPEN_OBJ 5513 /* Object could not be opened. */
#define D_ERR_CANNOT_EXPORT_RAW_OBJ 5514 /* Raw object could not be exported. */
#define D_ERR_CANNOT_RENAME_OBJ 5515 /* Object could not be renamed. */
#define D_ERR_REPLICATION_CANNOT_OPEN_OBJ 5516 /* Replication could not open an object. */
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_IMG 5517 /* Live sync image could not be set up. */
#define D_ERR_CANNOT_LOAD_LIVE_SYNC_IMG 5518 /* Live sync image could not be loaded. */
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_USR 5519 /* Live sync user removal could not be set up. */
#define D_ERR_CANNOT_DEL_LIVE_SYNC_USR 5520 /* Live sync user could not be removed. */
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_DEL_CONFIG 5521 /* Live sync configuration removal could not be set up. */
#define D_ERR_CANNOT_DEL_LIVE_SYNC_CONFIG 5522 /* Live sync configuration could not be removed. */
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_CONFIG 5523 /* Live sync configuration could not be set up. */
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_CONFIG 5524 /* Live sync configuration could not be created. */
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_USER 5525 /* Live sync user could not be set up. */
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_USER 5526 /* Live sync user could not be created. */
#define D_ERR_CANNOT_SETUP_LIVE_SYNC_ACL 5527 /* Live sync ACL could not be set up. */
#define D_ERR_CANNOT_CREATE_LIVE_SYNC_ACL 5528 /* Live sync ACL could not be created. */
#define D_ERR_CANNOT_DEL_AUTH_INFO_OBJ 5529 /* Authentication info object could not be removed. */
#define D_ERR_INVALID_KEY_NULL_RES 5530 /* Invalid key (null result). */
#define D_ERR_INVALID_MSG_NULL_RES 5531 /* Invalid message (null result). */
#define D_ERR_CANNOT_GEN_SYM_KEY 5532 /* Symmetric key could not be generated. */
#define D_ERR_CANNOT_SETUP_USR_AUTH_INFO 5533 /* User authentication info could not be set up. */
#define D_ERR_CANNOT_BIND_USR_AUTH_INFO 5534 /* User authentication info could not be bound. */
#define D_ERR_CANNOT_GET_CERT_SN 5535 /* Certificate serial number could not be read. */
#define D_ERR_CANNOT_GET_CERT_ISPB 5536 /* Certificate ISPB could not be read. */
#define D_ERR_INVALID_HASH 5537 /* Invalid hash. */
#define D_ERR_INVALID_SIG_LEN 5538 /* Invalid signature length. */
#define D_ERR_INVALID_PUBKEY_LEN 5539 /* Invalid public key length. */
#define D_ERR_INVALID_PSKC_XML 5540 /* Invalid PSKC XML. */
#define D_ERR_CANNOT_FIND_PSKC_XML_NODE 5541 /* PSKC XML node not found. */
#define D_ERR_CANNOT_FIND_PSKC_XML_ATTR 5542 /* PSKC XML attribute not found. */
#define D_ERR_INVALID_PSKC_KEY_DERIVATION 5543 /* Invalid PSKC key derivation. */
#define D_ERR_INVALID_PSKC_KEY_DERIVATION_IT 5544 /* Invalid PSKC key derivation iteration count. */
#define D_ERR_INVALID_PSKC_KEY_DERIVATION_LEN 5545 /* Invalid PSKC key derivation length. */
#define D_ERR_INVALID_PSKC_KEY_DERIVATION_SALT_LEN 5546 /* Invalid PSKC key derivation salt length. */
#define D_ERR_PSKC_KEY_DERIVATION_FAILED 5547 /* PSKC key derivation failed. */
#define D_ERR_INVALID_PSKC_KEY_ALG 5548 /* Invalid PSKC key algorithm. */
#define D_ERR_INVALID_PSKC_KEY_METHOD 5549 /* Invalid PSKC key method. */
#define D_ERR_INVALID_OATH_EPOCH 5550 /* Invalid OATH epoch. */
#define D_ERR_INVALID_OATH_TIMESTEP 5551 /* Invalid OATH time step. */
#define D_ERR_INVALID_OATH_DRIFT 5552 /* Invalid OATH drift. */
#define D_ERR_INVALID_PSKC_SECRET_LEN 5553 /* Invalid PSKC secret length. */
#define D_ERR_UNKNOWN_PADDING_TYPE 5554 /* Unknown padding type. */
#define D_ERR_DATA_TOO_LARGE_FOR_MODULUS 5555 /* Data too large for modulus. */
#define D_ERR_DATA_GREATER_THAN_MODULUS_LEN 5556 /* Data greater than modulus length. */
#define D_ERR_PADDING_CHECK_FAILED 5557 /* Padding check failed. */
#define D_ERR_DATA_TOO_LARGE_FOR_KEY_SIZE 5558 /* Data too large for key size. */
#define D_ERR_DATA_TOO_SMALL_FOR_KEY_SIZE 5559 /* Data too small for key size. */
#define D_ERR_INVALID_TYPE1_PADDING 5560 /* Invalid type 1 padding. */
#define D_ERR_INVALID_TYPE2_PADDING 5561 /* Invalid type 2 padding. */
#define D_ERR_BAD_FIXED_HDR_PADDING 5562 /* Bad fixed header padding. */
#define D_ERR_MISSING_NULL_PADDING 5563 /* Missing null padding. */
#define D_ERR_BAD_PAD_BYTE_COUNT 5564 /* Bad pad byte count. */
#define D_ERR_DATA_TOO_LARGE_FOR_PADDING 5565 /* Data too large for padding. */
#define D_ERR_BN_NO_INVERSE 5566 /* Big number has no inverse. */
#define D_ERR_STATIC_BN_CANNOT_EXPAND 5567 /* Static big number cannot expand. */
#define D_ERR_BN_IS_NOT_PRIME 5568 /* Big number is not prime. */
#define D_ERR_TOO_MANY_BN_ITERATIONS 5569 /* Too many big number iterations. */
#define D_ERR_BN_IS_NOT_A_SQUARE 5570 /* Big number is not a square. */
#define D_ERR_BN_DIV_BY_ZERO 5571 /* Big number division by zero. */
#define D_ERR_BN_NOT_INITIALIZED 5572 /* Big number not initialized. */
#define D_ERR_BN_INVALID_RANGE 5573 /* Big number invalid range. */
#define D_ERR_BN_BAD_RECIPROCAL 5574 /* Big number bad reciprocal. */
#define D_ERR_BN_CALLED_WITH_EVEN_MODULUS 5575 /* Big number operation called with even modulus. */
#define D_ERR_BN_INPUT_NOT_REDUCED 5576 /* Big number input not reduced. */
#define D_ERR_BN_TOO_MANY_TMP_VARIABLES 5577 /* Too many temporary big number variables. */
#define D_ERR_BN_INVALID_LEN 5578 /* Big number invalid length. */
#define D_ERR_BN_ENCODING_ERROR 5579 /* Big number encoding error. */
#define D_ERR_INVALID_PUBLIC_EXP 5580 /* Invalid public exponent. */
#define D_ERR_INVALID_SPB_HDR_LEN 5581 /* Invalid SPB header length. */
#define D_ERR_INVALID_SPB_HDR_VER 5582 /* Invalid SPB header version. */
#define D_ERR_INVALID_SPB_HDR_SPECIAL_TREATMENT 5583 /* Invalid SPB header special treatment. */
#define D_ERR_INVALID_SPB_HDR_R0 5584 /* Invalid SPB header reserved field. */
#define D_ERR_INVALID_SPB_HDR_DST_ASYM_ALG 5585 /* Invalid SPB header destination asymmetric algorithm. */
#define D_ERR_INVALID_SPB_HDR_DST_SYM_ALG 5586 /* Invalid SPB header destination symmetric algorithm. */
#define D_ERR_INVALID_SPB_HDR_SIGN_KEY_TYPE 5587 /* Invalid SPB header signature key type. */
#define D_ERR_INVALID_SPB_HDR_DST_CA 5588 /* Invalid SPB header destination CA. */
#define D_ERR_INVALID_SPB_HDR_SIGN_CA 5589 /* Invalid SPB header signature CA. */
#define D_ERR_INVALID_SIGN_CERT_SN_MISMATCH 5590 /* Invalid signer certificate: serial number mismatch. */
#define D_ERR_INVALID_DST_CERT_SN_MISMATCH 5591 /* Invalid destination certificate: serial number mismatch. */
#define D_ERR_INVALID_SPB_MSG_LEN 5592 /* Invalid SPB message length. */
#define D_ERR_CANNOT_PARSE_JSON 5593 /* JSON could not be parsed. */
#define D_ERR_INVALID_SPB_CHARSET_SIG_OK 5594 /* Invalid SPB charset; signature is valid. */
#define D_ERR_JSON_MORE_DATA 5595 /* JSON needs more data. */
#define D_ERR_CANNOT_VIRTUALIZE_JSON 5596 /* JSON could not be virtualized. */
#define D_ERR_CANNOT_CHANGE_OEM_JSON 5597 /* OEM JSON could not be changed. */
#define D_ERR_CANNOT_MERGE_JSON 5598 /* JSON could not be merged. */
#define D_ERR_INVALID_SPB_CHARSET 5599 /* Invalid SPB charset. */
#define D_ERR_CANNOT_GET_JSON 5600 /* JSON could not be read. */
#define D_ERR_INVALID_SPB_CHARSET_SIG_ERR 5601 /* Invalid SPB charset; signature is invalid. */
#define D_ERR_INVALID_SPB_DOMAIN 5602 /* Invalid SPB domain. */
#define D_ERR_SERVER_STARTED 5700 /* An invalid request was sent. */
#define D_ERR_HSM_AUTO_TEST_FAILURE 5701 /* HSM may be operating inconsistently. */
#define D_ERR_THROTTLED_VM_SIZE 10000 /* Service memory safe operation threshold reached. */
#define D_ERR_THROTTLED_RAM 10001 /* System RAM safe operation threshold reached. */
#define D_ERR_CANNOT_ALLOC_SOCKET 11000 /* Network descriptor could not be allocated. */
#define D_ERR_CANNOT_ALLOC_MEM 11001 /* Memory could not be allocated. */
#define D_ERR_CANNOT_ALLOC_KEY 11002 /* Key could not be allocated. */
#define D_ERR_CANNOT_ALLOC_SL_BE_HANDLE 11003 /* Storage layer back end handle could not be allocated. */
#define D_ERR_CANNOT_ALLOC_IOM 11004 /* I/O manager could not be allocated. */
#define D_ERR_CANNOT_INIT_DRBG 11005 /* DRBG could not be initialized. */
#define D_ERR_CANNOT_SEED_DRBG 11006 /* DRBG could not be seeded. */
#define D_ERR_CANNOT_USE_IOM 11007 /* I/O manager could not be used. */
#define D_ERR_CANNOT_ALLOC_OBJ_HANDLE 11008 /* Object handle could not be allocated. */
#define D_ERR_REPL_CANNOT_ALLOC_SL_BE_HANDLE 11009 /* Replication: storage layer handle could not be allocated. */
#define D_ERR_CANNOT_ALLOC_TLS_CTX 11010 /* TLS context could not be allocated. */
#define D_ERR_CANNOT_ALLOC_TLS_SOCKET 11011 /* TLS socket could not be allocated. */
#define D_ERR_CANNOT_SERIALIZE_XML 11012 /* XML could not be serialized. */
#define D_ERR_CANNOT_ALLOC_BN 11013 /* Big number could not be allocated. */
#define D_ERR_CANNOT_ALLOC_JSON 11014 /* JSON could not be allocated. */
#define D_ERR_REPLICATION_BUSY 36000 /* Replication layer access failure. */
#define D_ERR_REPLICATION_D_BUSY 36001 /* Replication layer access failure (D busy). */
#define D_ERR_REPLICATION_S_BUSY 36002 /* Replication layer access failure (S busy). */
#define D_ERR_REPLICATION_STORAGE_LAYER_BUSY 36003 /* Replication layer access failure (storage layer busy). */
#define D_ERR_REPLICATION_SEC_LAYER_BUSY 36004 /* Replication layer access failure (security layer busy). */
#define D_ERR_REPLICATION_PEER_NOT_SYNCED 36500 /* Replication peer is not synchronized. */
#define D_ERR_REPLICATION_CANNOT_PREPARE_TRANS 37001 /* Replication layer transaction failure. */
#define D_ERR_REPLICATION_CANNOT_P2P_HANDSHAKE 37002 /* Replication: peer handshake failed. */
#define D_ERR_REPLICATION_CANNOT_P2P_FIND 37003 /* Replication: peer not found. */
#define D_ERR_REPLICATION_CANNOT_P2P_CONNECT 37004 /* Replication: could not connect to peer. */
#define D_ERR_REPLICATION_CANNOT_P2P_SEND 37005 /* Replication: could not send to peer. */
#define D_ERR_REPLICATION_CANNOT_P2P_RECV 37006 /* Replication: could not receive from peer. */
#define D_ERR_REPLICATION_CANNOT_P2P_SEND_ALL 37007 /* Replication: could not send all data to peer. */
#define D_ERR_REPLICATION_CANNOT_P2P_RECV_ALL 37008 /* Replication: could not receive all data from peer. */
#define D_ERR_REPLICATION_CANNOT_P2P_SCONNECT 37009 /* Replication: could not connect to peer securely. */
#define D_ERR_REPLICATION_CANNOT_P2P_SSEND 37010 /* Replication: could not send to peer securely. */
#define D_ERR_REPLICATION_CANNOT_P2P_SRECV 37011 /* Replication: could not receive from peer securely. */
#define D_ERR_REPLICATION_CANNOT_P2P_SSEND_ALL 37012 /* Replication: could not send all data to peer securely. */
#define D_ERR_REPLICATION_CANNOT_P2P_SRECV_ALL 37013 /* Replication: could not receive all data from peer securely. */
#define D_ERR_REPLICATION_CANNOT_P2P_WORK 37014 /* Replication: peer work failed. */
#define D_ERR_REPLICATION_NOT_FOUND 37015 /* Replication: entry not found. */
#define D_ERR_REPLICATION_ACK_NOT_FOUND 37016 /* Replication: acknowledgement not found. */
#define D_ERR_REPLICATION_INVALID_OPERATION 37017 /* Replication: invalid operation. */
#define D_ERR_REPLICATION_INVALID_EVENT 37018 /* Replication: invalid event. */
#define D_ERR_REPLICATION_OPERATION_FAILED 37019 /* Replication: operation failed. */
#define D_ERR_REPLICATION_COMMIT_FAILED 37020 /* Replication: commit failed. */
#define D_ERR_REPLICATION_ERASE_FAILED 37021 /* Replication: erase failed. */
#define D_ERR_REPLICATION_INQUIRE_FAILED 37022 /* Replication: inquiry failed. */
#define D_ERR_REPLICATION_UPDATE_ACK_FAILED 37023 /* Replication: acknowledgement update failed. */
#define D_ERR_REPLICATION_DISPATCH_FAILED 37024 /* Replication: dispatch failed. */
#define D_ERR_REPLICATION_CANNOT_SL_BE_TRANSP 37025 /* Replication: storage layer transport failed. */
#define D_ERR_REPLICATION_CANNOT_PRUNE_LOG 37026 /* Replication: log could not be pruned. */
#define D_ERR_REPLICATION_CANNOT_LOAD_LOG 37027 /* Replication: log could not be loaded. */
#define D_ERR_REPLICATION_CANNOT_WORK 37028 /* Replication: work failed. */
#define D_ERR_REPLICATION_CANNOT_VALIDATE_EVENT 37029 /* Replication: event could not be validated. */
#define D_ERR_REPLICATION_TRANS_MISMATCH 37030 /* Replication: transaction mismatch. */
#define D_ERR_REPLICATION_CANNOT_SYNC_POINT 37031 /* Replication: synchronization point failed. */
#define D_ERR_REPLICATION_UNDEFINED_LIVE_SYNC 37032 /* Replication: live sync is not defined. */
#define D_ERR_REPLICATION_CONNECTED_LIVE_SYNC 37033 /* Replication: live sync is already connected. */
#define D_ERR_REPLICATION_SELF_LIVE_SYNC 37034 /* Replication: live sync with itself. */
#define D_ERR_REPLICATION_OBJ_IN_USE 37035 /* Replication: object is in use. */
#define D_ERR_REPLICATION_CANNOT_BEGIN_TRANS 37036 /* Replication: transaction could not begin. */
#define D_ERR_REPLICATION_MAX_NODE_COUNT_REACHED 37037 /* Replication: maximum node count reached. */
#define D_ERR_REPL_CANNOT_PREPARE_LS_TRANS 37038 /* Replication: live sync transaction could not be prepared. */
#define D_ERR_REPL_PART_CANNOT_ADD_LOG 37039 /* Replication participant could not add log. */
#define D_ERR_REPL_COOR_CANNOT_ADD_LOG 37040 /* Replication coordinator could not add log. */
/* @@ERROR-CODES-END@@ */

/* DGetErrorString: looks `code` up in the error table. Writes the code's name (at most 44 bytes with
 * the NUL) into `name` and its message (at most 62 bytes) into `message`; either may be null. Returns
 * `code` when it is known, else -999999 with "NOT_LISTED_ERROR" and a default message. Needs no
 * DInitialize. */
DAPI int32_t DGetErrorString(int32_t code, char *name, char *message);
#define D_ERROR_NAME_MAX 44
#define D_ERROR_MESSAGE_MAX 62
#define D_ERROR_NOT_LISTED (-999999)

#ifdef __cplusplus
}
#endif

#endif /* QELVO_ERRORS_H */
