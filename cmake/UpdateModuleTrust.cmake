# Code-signing trust: the built-in trust lists, the catalog-signing thumbprint, the test
# certificate authority made at configure time and build-time Authenticode signing.
#
# Settings (cache variables):
#   UPDATEMODULE_TRUSTED_PUBLISHERS  semicolon list of publisher names (certificate display names)
#   UPDATEMODULE_TRUSTED_ROOTS       semicolon list of 40-hex-digit SHA-1 root thumbprints
#   UPDATEMODULE_CATALOG_SIGNER      40 hex digits, the thumbprint of the catalog-signing certificate
# An empty publisher or root list does not restrict, so a release build refuses to configure
# without them. Other builds fill the empty ones from the generated test authority.
#
# For other targets:
#   updatemodule_sign_binary(<target> [SIGNER <name>])  signs the target's file after each link
#   updatemodule_sign_command(<var> <in> <out> [SIGNER <name>] [TIMESTAMP <unix-time>|NOW])  commands for a custom command
# Variables: UPDATEMODULE_TEST_PKI_DIR, UPDATEMODULE_TEST_ROOT_CERT, UPDATEMODULE_TEST_SIGNER_CERT,
#   UPDATEMODULE_TEST_ROOT_THUMBPRINT, UPDATEMODULE_TEST_SIGNER_THUMBPRINT,
#   UPDATEMODULE_TEST_CATALOG_THUMBPRINT, UPDATEMODULE_TEST_PUBLISHER.

option(UPDATEMODULE_RELEASE "Release build: trust settings must be given explicitly" OFF)
set(UPDATEMODULE_TRUSTED_PUBLISHERS "" CACHE STRING "Built-in trusted publisher names (semicolon list)")
set(UPDATEMODULE_TRUSTED_ROOTS "" CACHE STRING "Built-in trusted root SHA-1 thumbprints (semicolon list)")
set(UPDATEMODULE_CATALOG_SIGNER "" CACHE STRING "SHA-1 thumbprint of the trust catalog's signing certificate")

find_program(UPDATEMODULE_OPENSSL openssl REQUIRED)
find_program(UPDATEMODULE_OSSLSIGNCODE osslsigncode REQUIRED)
find_program(UPDATEMODULE_GCAB gcab)

set(UPDATEMODULE_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/trust-pki)
set(UPDATEMODULE_TEST_PUBLISHER "Tarsel Test Publisher")

function(_trust_openssl)
    execute_process(COMMAND ${UPDATEMODULE_OPENSSL} ${ARGN}
                    WORKING_DIRECTORY ${UPDATEMODULE_TEST_PKI_DIR}
                    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "openssl ${ARGN} failed: ${err}")
    endif()
endfunction()

# _trust_issue(<name> <subject CN> <issuer name or SELF> <extension section> [serial])
function(_trust_issue name cn issuer ext)
    set(dir ${UPDATEMODULE_TEST_PKI_DIR})
    if(EXISTS ${dir}/${name}.pem)
        return()
    endif()
    _trust_openssl(genrsa -out ${name}.key 2048)
    if(issuer STREQUAL "SELF")
        _trust_openssl(req -new -x509 -key ${name}.key -out ${name}.pem -days 3650 -subj "/O=Tarsel Test/CN=${cn}"
                       -config pki.cnf -extensions ${ext} -set_serial 0x0101)
    else()
        if(ARGC GREATER 4)
            set(serial ${ARGV4})
        else()
            string(RANDOM LENGTH 12 ALPHABET 0123456789ABCDEF rnd)
            set(serial 0x1${rnd})
        endif()
        _trust_openssl(req -new -key ${name}.key -out ${name}.csr -subj "/O=Tarsel Test/CN=${cn}" -config pki.cnf)
        _trust_openssl(x509 -req -in ${name}.csr -CA ${issuer}.pem -CAkey ${issuer}.key -set_serial ${serial}
                       -days 1825 -out ${name}.pem -extfile pki.cnf -extensions ${ext})
    endif()
endfunction()

function(_trust_thumbprint name out)
    execute_process(COMMAND ${UPDATEMODULE_OPENSSL} x509 -in ${UPDATEMODULE_TEST_PKI_DIR}/${name}.pem -noout
                            -fingerprint -sha1
                    OUTPUT_VARIABLE fp RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot read the thumbprint of ${name}.pem")
    endif()
    string(REGEX REPLACE ".*=" "" fp "${fp}")
    string(REPLACE ":" "" fp "${fp}")
    string(STRIP "${fp}" fp)
    string(TOUPPER "${fp}" fp)
    set(${out} ${fp} PARENT_SCOPE)
endfunction()

# The test authority: root -> intermediate -> code-signing leaves, plus a rogue root that no
# store trusts. Made once per build tree; its files are kept across reconfigures.
file(MAKE_DIRECTORY ${UPDATEMODULE_TEST_PKI_DIR})
file(WRITE ${UPDATEMODULE_TEST_PKI_DIR}/pki.cnf [=[
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[sub_ca]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[code_signing]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[time_stamping]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
]=])
_trust_issue(root "Tarsel Test Root CA" SELF root_ca)
_trust_issue(intermediate "Tarsel Test Code Signing CA" root sub_ca)
_trust_issue(signer "${UPDATEMODULE_TEST_PUBLISHER}" intermediate code_signing)
_trust_issue(other "Other Test Publisher" intermediate code_signing)
_trust_issue(blocked "${UPDATEMODULE_TEST_PUBLISHER}" intermediate code_signing 0x0BAD5E41A1)
_trust_issue(catalog "Tarsel Test Catalog Signer" intermediate code_signing)
_trust_issue(tsa "Tarsel Test Time Stamping" intermediate time_stamping)
_trust_issue(rogueroot "Rogue Test Root CA" SELF root_ca)
_trust_issue(rogue "${UPDATEMODULE_TEST_PUBLISHER}" rogueroot code_signing)
# Chain files: each leaf with the certificates that lead up to (not including) its root.
foreach(leaf signer other blocked catalog tsa)
    file(READ ${UPDATEMODULE_TEST_PKI_DIR}/${leaf}.pem leaf_pem)
    file(READ ${UPDATEMODULE_TEST_PKI_DIR}/intermediate.pem inter_pem)
    file(WRITE ${UPDATEMODULE_TEST_PKI_DIR}/${leaf}-chain.pem "${leaf_pem}${inter_pem}")
endforeach()
file(COPY_FILE ${UPDATEMODULE_TEST_PKI_DIR}/rogue.pem ${UPDATEMODULE_TEST_PKI_DIR}/rogue-chain.pem ONLY_IF_DIFFERENT)
# DER copies for tests that add certificates to a store.
foreach(cert root rogueroot)
    if(NOT EXISTS ${UPDATEMODULE_TEST_PKI_DIR}/${cert}.cer)
        _trust_openssl(x509 -in ${cert}.pem -outform DER -out ${cert}.cer)
    endif()
endforeach()

set(UPDATEMODULE_TEST_ROOT_CERT ${UPDATEMODULE_TEST_PKI_DIR}/root.cer)
set(UPDATEMODULE_TEST_SIGNER_CERT ${UPDATEMODULE_TEST_PKI_DIR}/signer.pem)
_trust_thumbprint(root UPDATEMODULE_TEST_ROOT_THUMBPRINT)
_trust_thumbprint(signer UPDATEMODULE_TEST_SIGNER_THUMBPRINT)
_trust_thumbprint(catalog UPDATEMODULE_TEST_CATALOG_THUMBPRINT)

# Effective settings: explicit values win; a release build must give them all.
set(_publishers "${UPDATEMODULE_TRUSTED_PUBLISHERS}")
set(_roots "${UPDATEMODULE_TRUSTED_ROOTS}")
set(_catalog "${UPDATEMODULE_CATALOG_SIGNER}")
if(UPDATEMODULE_RELEASE)
    if(_publishers STREQUAL "" OR _roots STREQUAL "" OR _catalog STREQUAL "")
        message(FATAL_ERROR
            "A release build needs UPDATEMODULE_TRUSTED_PUBLISHERS, UPDATEMODULE_TRUSTED_ROOTS and "
            "UPDATEMODULE_CATALOG_SIGNER: empty lists would trust every validly signed file.")
    endif()
else()
    if(_publishers STREQUAL "")
        set(_publishers "${UPDATEMODULE_TEST_PUBLISHER}")
    endif()
    if(_roots STREQUAL "")
        set(_roots "${UPDATEMODULE_TEST_ROOT_THUMBPRINT}")
    endif()
    if(_catalog STREQUAL "")
        set(_catalog "${UPDATEMODULE_TEST_CATALOG_THUMBPRINT}")
    endif()
endif()
foreach(tp IN LISTS _roots ITEMS ${_catalog})
    if(NOT tp MATCHES "^[0-9A-Fa-f]+$")
        message(FATAL_ERROR "Trust setting: '${tp}' is not a SHA-1 thumbprint of 40 hex digits")
    endif()
    string(LENGTH "${tp}" len)
    if(NOT len EQUAL 40)
        message(FATAL_ERROR "Trust setting: '${tp}' is not a SHA-1 thumbprint of 40 hex digits")
    endif()
endforeach()

# The settings reach the code through one generated header (dll/TrustBuildSettings.h).
set(_publisher_lines "")
foreach(name IN LISTS _publishers)
    string(REPLACE "\\" "\\\\" name "${name}")
    string(REPLACE "\"" "\\\"" name "${name}")
    string(APPEND _publisher_lines "    L\"${name}\",\n")
endforeach()
string(REPLACE ";" "," _roots_text "${_roots}")
set(UPDATEMODULE_TRUST_GENERATED_DIR ${CMAKE_BINARY_DIR}/_generated)
file(CONFIGURE OUTPUT ${UPDATEMODULE_TRUST_GENERATED_DIR}/dll/TrustBuildSettings.h CONTENT [=[
#pragma once
// Generated by cmake/UpdateModuleTrust.cmake from the build's trust settings. Do not edit.

namespace Tarsel {
namespace buildsettings {

// Built-in publisher names, null-terminated.
inline const wchar_t* const kTrustedPublishers[] = {
@_publisher_lines@    nullptr};
// Built-in root thumbprints, comma-separated, 40 hex digits each.
inline const wchar_t kTrustedRoots[] = L"@_roots_text@";
// The thumbprint of the certificate that signs the trust catalog.
inline const wchar_t kCatalogSigner[] = L"@_catalog@";

}  // namespace buildsettings
}  // namespace Tarsel
]=] @ONLY)
include_directories(${UPDATEMODULE_TRUST_GENERATED_DIR})

# updatemodule_sign_command(<out-var> <in> <out> [SIGNER <leaf>] [TIMESTAMP <unix-time>|NOW])
# The command lines that sign <in> into <out> (the two may be the same file); TIMESTAMP adds
# an RFC 3161 time stamp from the test time-stamping certificate.
function(updatemodule_sign_command var in out)
    cmake_parse_arguments(S "" "SIGNER;TIMESTAMP" "" ${ARGN})
    if(NOT S_SIGNER)
        set(S_SIGNER signer)
    endif()
    set(pki ${UPDATEMODULE_TEST_PKI_DIR})
    set(ts "")
    if(S_TIMESTAMP STREQUAL "NOW")
        set(ts -TSA-certs ${pki}/tsa-chain.pem -TSA-key ${pki}/tsa.key)
    elseif(S_TIMESTAMP)
        set(ts -TSA-certs ${pki}/tsa-chain.pem -TSA-key ${pki}/tsa.key -TSA-time ${S_TIMESTAMP})
    endif()
    set(${var}
        COMMAND ${UPDATEMODULE_OSSLSIGNCODE} sign -certs ${pki}/${S_SIGNER}-chain.pem -key ${pki}/${S_SIGNER}.key
                -h sha256 -n "Tarsel test" ${ts} -in ${in} -out ${out}.signing
        COMMAND ${CMAKE_COMMAND} -E rename ${out}.signing ${out}
        PARENT_SCOPE)
endfunction()

# updatemodule_sign_binary(<target> [SIGNER <leaf>]): Authenticode-signs the target's output
# after every link with the test code-signing certificate (or another leaf of the test PKI).
function(updatemodule_sign_binary target)
    cmake_parse_arguments(S "" "SIGNER" "" ${ARGN})
    set(extra "")
    if(S_SIGNER)
        set(extra SIGNER ${S_SIGNER})
    endif()
    updatemodule_sign_command(cmds $<TARGET_FILE:${target}> $<TARGET_FILE:${target}> ${extra})
    add_custom_command(TARGET ${target} POST_BUILD ${cmds} VERBATIM)
endfunction()
