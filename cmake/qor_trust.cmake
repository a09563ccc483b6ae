# Built-in trust material: the certificate bundle, the two RSA public keys
# and the stored key material are deployment inputs, read from a folder at
# configure time and compiled into the agent as base64 constants.
#
#   -DQOR_TRUST_INPUT_DIR=/path/to/deployment/trust
#       must hold: ca-bundle.pem (five PEM certificates), server-target-public.pem,
#       update-public.pem (RSA-2048 SubjectPublicKeyInfo PEM) and
#       key-material.bin (32 bytes of stored, scrambled key material).
#
# Without it the build generates development values once per build directory
# into ${CMAKE_BINARY_DIR}/trust/ with the openssl command: a root CA, an
# intermediate under it, an intermediate whose issuer is not in the bundle,
# leaves for 127.0.0.1 and localhost, two RSA-2048 key pairs and 32 random
# bytes. Their private keys stay in the build directory; none is committed.
#
# Sets QOR_TRUST_SOURCES (the generated C++ source) and the compile
# definition QOR_TRUST_DIR (the folder tests read the files from).

set(QOR_TRUST_INPUT_DIR "" CACHE PATH "Folder with the deployment's trust material (empty: generate development values)")

set(_qor_trust_dev_dir ${CMAKE_BINARY_DIR}/trust)

function(_qor_trust_run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${_qor_trust_dev_dir}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Generating development trust material failed: ${ARGN}\n${_out}${_err}")
  endif()
endfunction()

function(_qor_trust_generate_development openssl)
  set(d ${_qor_trust_dev_dir})
  file(MAKE_DIRECTORY ${d})
  file(CHMOD ${d} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  file(WRITE ${d}/extensions.cnf
"[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf_ip]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf_dns]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
")
  set(days 3650)
  set(org "/O=OWK Obelon Development")
  # Root (self-signed) and a stand-in issuer that stays out of the bundle.
  foreach(ca root-ca absent-issuer)
    _qor_trust_run(${openssl} req -x509 -newkey rsa:2048 -nodes -sha256 -days ${days}
      -keyout ${ca}.key -out ${ca}.pem -subj "${org}/CN=Obelon Development ${ca}"
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  endforeach()
  # Certificates issued by a CA: name, issuer, extension section, serial.
  set(issued
    "intermediate-ca|root-ca|ca|2"
    "orphan-intermediate|absent-issuer|ca|3"
    "leaf-127.0.0.1|intermediate-ca|leaf_ip|4"
    "leaf-localhost|intermediate-ca|leaf_dns|5")
  foreach(line IN LISTS issued)
    string(REPLACE "|" ";" row "${line}")
    list(GET row 0 name)
    list(GET row 1 issuer)
    list(GET row 2 section)
    list(GET row 3 serial)
    if(name MATCHES "^leaf-(.*)$")
      set(cn ${CMAKE_MATCH_1})
      set(out ${name}.crt)
    else()
      set(cn "Obelon Development ${name}")
      set(out ${name}.pem)
    endif()
    _qor_trust_run(${openssl} req -new -newkey rsa:2048 -nodes -sha256
      -keyout ${name}.key -out ${name}.csr -subj "${org}/CN=${cn}")
    _qor_trust_run(${openssl} x509 -req -in ${name}.csr -CA ${issuer}.pem -CAkey ${issuer}.key
      -set_serial ${serial} -days ${days} -sha256 -extfile extensions.cnf -extensions ${section}
      -out ${out})
    file(REMOVE ${d}/${name}.csr)
  endforeach()
  # The leaf files a server presents: leaf, then the intermediate (a ready chain).
  file(READ ${d}/intermediate-ca.pem intermediate)
  foreach(leaf leaf-127.0.0.1 leaf-localhost)
    file(READ ${d}/${leaf}.crt cert)
    file(WRITE ${d}/${leaf}.pem "${cert}${intermediate}")
  endforeach()
  file(READ ${d}/root-ca.pem root)
  file(READ ${d}/orphan-intermediate.pem orphan)
  file(READ ${d}/leaf-127.0.0.1.crt leaf_ip)
  file(READ ${d}/leaf-localhost.crt leaf_dns)
  file(WRITE ${d}/ca-bundle.pem "${root}${intermediate}${orphan}${leaf_ip}${leaf_dns}")
  # The two signing key pairs.
  foreach(pair server-target update)
    _qor_trust_run(${openssl} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ${pair}-private.pem)
    _qor_trust_run(${openssl} pkey -in ${pair}-private.pem -pubout -out ${pair}-public.pem)
  endforeach()
  _qor_trust_run(${openssl} rand -out key-material.bin 32)
  file(GLOB keys ${d}/*.key ${d}/*-private.pem)
  foreach(key IN LISTS keys)
    file(CHMOD ${key} PERMISSIONS OWNER_READ OWNER_WRITE)
  endforeach()
  file(WRITE ${d}/.complete "generated\n")
endfunction()

# Base64 of a file's bytes (one line), through the openssl command or, for a
# deployment build without it, through CMake's hex reading.
function(_qor_trust_base64 path out_var)
  file(READ ${path} hex HEX)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_len)
  math(EXPR byte_count "${hex_len} / 2")
  set(result "")
  set(i 0)
  while(i LESS byte_count)
    set(chunk 0)
    set(n 0)
    foreach(k 0 1 2)
      math(EXPR pos "(${i} + ${k}) * 2")
      if(pos LESS hex_len)
        string(SUBSTRING "${hex}" ${pos} 2 byte)
        math(EXPR chunk "(${chunk} << 8) | 0x${byte}")
        math(EXPR n "${n} + 1")
      else()
        math(EXPR chunk "${chunk} << 8")
      endif()
    endforeach()
    foreach(shift 18 12 6 0)
      math(EXPR idx "(${chunk} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${idx} 1 c)
      string(APPEND result "${c}")
    endforeach()
    if(n EQUAL 1)
      string(REGEX REPLACE "..$" "==" result "${result}")
    elseif(n EQUAL 2)
      string(REGEX REPLACE ".$" "=" result "${result}")
    endif()
    math(EXPR i "${i} + 3")
  endwhile()
  set(${out_var} "${result}" PARENT_SCOPE)
endfunction()

if(QOR_TRUST_INPUT_DIR)
  set(_qor_trust_in ${QOR_TRUST_INPUT_DIR})
  set(_qor_trust_dir_for_tests ${QOR_TRUST_INPUT_DIR})
else()
  set(_qor_trust_complete TRUE)
  foreach(f .complete root-ca.pem root-ca.key intermediate-ca.pem intermediate-ca.key orphan-intermediate.pem
      leaf-127.0.0.1.pem leaf-127.0.0.1.key leaf-localhost.pem leaf-localhost.key server-target-public.pem
      server-target-private.pem update-public.pem update-private.pem key-material.bin ca-bundle.pem)
    if(NOT EXISTS ${_qor_trust_dev_dir}/${f})
      set(_qor_trust_complete FALSE)
    endif()
  endforeach()
  if(NOT _qor_trust_complete)
    find_program(QOR_OPENSSL_COMMAND openssl REQUIRED)
    message(STATUS "Generating development trust material in ${_qor_trust_dev_dir}")
    file(REMOVE_RECURSE ${_qor_trust_dev_dir})
    _qor_trust_generate_development(${QOR_OPENSSL_COMMAND})
  endif()
  set(_qor_trust_in ${_qor_trust_dev_dir})
  set(_qor_trust_dir_for_tests ${_qor_trust_dev_dir})
endif()

foreach(f ca-bundle.pem server-target-public.pem update-public.pem key-material.bin)
  if(NOT EXISTS ${_qor_trust_in}/${f})
    message(FATAL_ERROR "Trust material: ${_qor_trust_in}/${f} is missing")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_qor_trust_in}/${f})
endforeach()
file(SIZE ${_qor_trust_in}/key-material.bin _qor_key_size)
if(NOT _qor_key_size EQUAL 32)
  message(FATAL_ERROR "Trust material: key-material.bin must hold 32 bytes, not ${_qor_key_size}")
endif()

# The public keys are stored without the line break after their closing line.
set(_qor_trust_work ${CMAKE_BINARY_DIR}/generated/trust-work)
file(MAKE_DIRECTORY ${_qor_trust_work})
foreach(key server-target-public update-public)
  file(READ ${_qor_trust_in}/${key}.pem _pem)
  string(REGEX REPLACE "[\r\n]+$" "" _pem "${_pem}")
  file(WRITE ${_qor_trust_work}/${key}.pem "${_pem}")
endforeach()

_qor_trust_base64(${_qor_trust_in}/ca-bundle.pem QOR_TRUST_SSL_CA_CERTS)
_qor_trust_base64(${_qor_trust_work}/server-target-public.pem QOR_TRUST_SERVER_TARGET_PUBLIC_KEY)
_qor_trust_base64(${_qor_trust_work}/update-public.pem QOR_TRUST_UPDATE_SCRIPT_PUBLIC_KEY)
_qor_trust_base64(${_qor_trust_in}/key-material.bin QOR_TRUST_SERVER_TARGET_SCRYPT_KEY)

# Written only when the content changes, so a re-configure rebuilds nothing.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/qor_trust_material.cpp CONTENT
"// Generated by cmake/qor_trust.cmake from ${_qor_trust_in}; do not edit.
#include \"server/qor_pinning.hpp\"

namespace qor {

extern const std::string_view ssl_ca_certs =
    \"@QOR_TRUST_SSL_CA_CERTS@\";
extern const std::string_view server_target_public_key =
    \"@QOR_TRUST_SERVER_TARGET_PUBLIC_KEY@\";
extern const std::string_view update_script_public_key =
    \"@QOR_TRUST_UPDATE_SCRIPT_PUBLIC_KEY@\";
extern const std::string_view server_target_scrypt_key =
    \"@QOR_TRUST_SERVER_TARGET_SCRYPT_KEY@\";

}  // namespace qor
" @ONLY)

set(QOR_TRUST_SOURCES ${CMAKE_BINARY_DIR}/generated/qor_trust_material.cpp)
add_compile_definitions(QOR_TRUST_DIR="${_qor_trust_dir_for_tests}")
