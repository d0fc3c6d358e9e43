/* Constants of the wire protocol: type codes, byte orders, message types,
 * header fields and flags, and the limits every peer must respect. */
#ifndef KEST_PROTOCOL_H
#define KEST_PROTOCOL_H

#include <kest/kest-macros.h>
#include <kest/kest-types.h>

/* Byte order flag carried by every marshalled block. */
#define KEST_LITTLE_ENDIAN ('l')
#define KEST_BIG_ENDIAN ('B')

/* Major protocol version stored in byte 3 of every message. */
#define KEST_MAJOR_PROTOCOL_VERSION 1

/* Type codes.  Each is one ASCII byte, and the same character in a
 * signature; 0 marks the absence of a type. */
#define KEST_TYPE_INVALID ((int)'\0')
#define KEST_TYPE_INVALID_AS_STRING "\0"

#define KEST_TYPE_BYTE ((int)'y')
#define KEST_TYPE_BYTE_AS_STRING "y"
#define KEST_TYPE_BOOLEAN ((int)'b')
#define KEST_TYPE_BOOLEAN_AS_STRING "b"
#define KEST_TYPE_INT16 ((int)'n')
#define KEST_TYPE_INT16_AS_STRING "n"
#define KEST_TYPE_UINT16 ((int)'q')
#define KEST_TYPE_UINT16_AS_STRING "q"
#define KEST_TYPE_INT32 ((int)'i')
#define KEST_TYPE_INT32_AS_STRING "i"
#define KEST_TYPE_UINT32 ((int)'u')
#define KEST_TYPE_UINT32_AS_STRING "u"
#define KEST_TYPE_INT64 ((int)'x')
#define KEST_TYPE_INT64_AS_STRING "x"
#define KEST_TYPE_UINT64 ((int)'t')
#define KEST_TYPE_UINT64_AS_STRING "t"
#define KEST_TYPE_DOUBLE ((int)'d')
#define KEST_TYPE_DOUBLE_AS_STRING "d"
/* An index into the message's list of file descriptors. */
#define KEST_TYPE_UNIX_FD ((int)'h')
#define KEST_TYPE_UNIX_FD_AS_STRING "h"
#define KEST_TYPE_STRING ((int)'s')
#define KEST_TYPE_STRING_AS_STRING "s"
#define KEST_TYPE_OBJECT_PATH ((int)'o')
#define KEST_TYPE_OBJECT_PATH_AS_STRING "o"
#define KEST_TYPE_SIGNATURE ((int)'g')
#define KEST_TYPE_SIGNATURE_AS_STRING "g"

/* Containers. */
#define KEST_TYPE_ARRAY ((int)'a')
#define KEST_TYPE_ARRAY_AS_STRING "a"
#define KEST_TYPE_VARIANT ((int)'v')
#define KEST_TYPE_VARIANT_AS_STRING "v"
/* "r" and "e" never appear in a signature: they are what a reader reports
 * for a position holding "(" or "{". */
#define KEST_TYPE_STRUCT ((int)'r')
#define KEST_TYPE_STRUCT_AS_STRING "r"
#define KEST_TYPE_DICT_ENTRY ((int)'e')
#define KEST_TYPE_DICT_ENTRY_AS_STRING "e"

/* Brackets of structs and dictionary entries in signatures. */
#define KEST_STRUCT_BEGIN_CHAR ((int)'(')
#define KEST_STRUCT_BEGIN_CHAR_AS_STRING "("
#define KEST_STRUCT_END_CHAR ((int)')')
#define KEST_STRUCT_END_CHAR_AS_STRING ")"
#define KEST_DICT_ENTRY_BEGIN_CHAR ((int)'{')
#define KEST_DICT_ENTRY_BEGIN_CHAR_AS_STRING "{"
#define KEST_DICT_ENTRY_END_CHAR ((int)'}')
#define KEST_DICT_ENTRY_END_CHAR_AS_STRING "}"

/* Wire limits. */
/* Header plus body of one message: 2^27 bytes. */
#define KEST_MAXIMUM_MESSAGE_LENGTH 134217728
/* Byte length of the elements of one array: 2^26 bytes. */
#define KEST_MAXIMUM_ARRAY_LENGTH 67108864
/* A signature's length must fit its one-byte length prefix. */
#define KEST_MAXIMUM_SIGNATURE_LENGTH 255
/* Nesting of arrays, and separately of structs and of dictionary entries,
 * within one signature. */
#define KEST_MAXIMUM_TYPE_RECURSION_DEPTH 32
/* Bus names, interface names, member names and error names. */
#define KEST_MAXIMUM_NAME_LENGTH 255

/* Message types (byte 1 of a message). */
#define KEST_MESSAGE_TYPE_INVALID 0
#define KEST_MESSAGE_TYPE_METHOD_CALL 1
#define KEST_MESSAGE_TYPE_METHOD_RETURN 2
#define KEST_MESSAGE_TYPE_ERROR 3
#define KEST_MESSAGE_TYPE_SIGNAL 4

/* Header flags (byte 2 of a message). */
#define KEST_HEADER_FLAG_NO_REPLY_EXPECTED 0x1
#define KEST_HEADER_FLAG_NO_AUTO_START 0x2

/* Header field codes. */
#define KEST_HEADER_FIELD_INVALID 0
#define KEST_HEADER_FIELD_PATH 1
#define KEST_HEADER_FIELD_INTERFACE 2
#define KEST_HEADER_FIELD_MEMBER 3
#define KEST_HEADER_FIELD_ERROR_NAME 4
#define KEST_HEADER_FIELD_REPLY_SERIAL 5
#define KEST_HEADER_FIELD_DESTINATION 6
#define KEST_HEADER_FIELD_SENDER 7
#define KEST_HEADER_FIELD_SIGNATURE 8
#define KEST_HEADER_FIELD_UNIX_FDS 9
/* The highest field code this implementation knows; higher codes are
 * skipped when received. */
#define KEST_HEADER_FIELD_LAST KEST_HEADER_FIELD_UNIX_FDS

KEST_BEGIN_DECLS

/* Classes of type codes.  Every predicate but kest_type_is_valid() reports
 * a failed argument check for a value that is neither a valid type code
 * nor KEST_TYPE_INVALID (the bracket characters are not type codes) and
 * then returns false. */
KEST_EXPORT kest_bool_t kest_type_is_valid(int typecode);
/* Valid and not a container. */
KEST_EXPORT kest_bool_t kest_type_is_basic(int typecode);
/* "a", "v", "r" or "e". */
KEST_EXPORT kest_bool_t kest_type_is_container(int typecode);
/* Basic and of constant size. */
KEST_EXPORT kest_bool_t kest_type_is_fixed(int typecode);

KEST_END_DECLS

#endif
