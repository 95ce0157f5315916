/* Test support for the HTTPS tests on Windows (and under Wine): puts the
 * certificates of a PEM file into the ROOT certificate store, so that a test CA
 * made at test time is trusted the way a system-wide root is, or takes them out
 * again. Only for a throw-away test prefix or machine: it never touches
 * anything but the named certificates.
 *
 *   test_trust_root add|remove CA.pem [machine|user]
 *
 * machine (the default) is the local machine's ROOT store, which needs an
 * administrator on Windows; user is the current user's, which Windows itself
 * guards against programs (Wine does not). Exit 0 when done, 1 when a store or
 * certificate could not be handled, 2 for a usage error. */
#include <windows.h>
#include <wincrypt.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char* read_whole_file(const char* path, DWORD* size)
{
    FILE* file = fopen(path, "rb");
    if (!file) return NULL;
    char* text = NULL;
    long length = -1;
    if (fseek(file, 0, SEEK_END) == 0 && (length = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        text = malloc((size_t)length + 1);
        if (text && fread(text, 1, (size_t)length, file) != (size_t)length) {
            free(text);
            text = NULL;
        }
    }
    fclose(file);
    if (text) {
        text[length] = '\0';
        *size = (DWORD)length;
    }
    return text;
}

/* Calls handle for each certificate of the PEM text; the number handled, -1 on failure. */
static int for_each_certificate(const char* pem, HCERTSTORE store, int (*handle)(HCERTSTORE, const BYTE*, DWORD))
{
    static const char begin[] = "-----BEGIN CERTIFICATE-----";
    static const char end[] = "-----END CERTIFICATE-----";
    int count = 0;
    const char* at = pem;
    while ((at = strstr(at, begin)) != NULL) {
        const char* stop = strstr(at, end);
        if (!stop) return -1;
        stop += sizeof(end) - 1;
        DWORD der_size = 0;
        if (!CryptStringToBinaryA(at, (DWORD)(stop - at), CRYPT_STRING_BASE64HEADER, NULL, &der_size, NULL, NULL))
            return -1;
        BYTE* der = malloc(der_size);
        if (!der ||
            !CryptStringToBinaryA(at, (DWORD)(stop - at), CRYPT_STRING_BASE64HEADER, der, &der_size, NULL, NULL) ||
            !handle(store, der, der_size)) {
            free(der);
            return -1;
        }
        free(der);
        ++count;
        at = stop;
    }
    return count;
}

static int add_certificate(HCERTSTORE store, const BYTE* der, DWORD size)
{
    return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, size, CERT_STORE_ADD_REPLACE_EXISTING, NULL);
}

/* Removes the store's copy of the certificate; one that is not there counts as removed. */
static int remove_certificate(HCERTSTORE store, const BYTE* der, DWORD size)
{
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der, size);
    if (!wanted) return 0;
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, NULL);
    CertFreeCertificateContext(wanted);
    return !found || CertDeleteCertificateFromStore(found); /* the delete frees found */
}

static int usage(void)
{
    fprintf(stderr, "usage: test_trust_root add|remove CA.pem [machine|user]\n");
    return 2;
}

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) return usage();
    int adding = strcmp(argv[1], "add") == 0;
    if (!adding && strcmp(argv[1], "remove") != 0) return usage();
    DWORD location = CERT_SYSTEM_STORE_LOCAL_MACHINE;
    if (argc == 4 && strcmp(argv[3], "user") == 0)
        location = CERT_SYSTEM_STORE_CURRENT_USER;
    else if (argc == 4 && strcmp(argv[3], "machine") != 0)
        return usage();

    DWORD size = 0;
    char* pem = read_whole_file(argv[2], &size);
    if (!pem) {
        fprintf(stderr, "test_trust_root: cannot read %s: give a file of PEM certificates\n", argv[2]);
        return 1;
    }
    /* The registry store itself rather than the system store: the system store
     * is a collection, from which Wine deletes nothing. */
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_A, 0, 0, location, "ROOT");
    if (!store) {
        fprintf(stderr, "test_trust_root: cannot open the %s ROOT store (error %lu)%s\n",
                argc == 4 ? argv[3] : "machine", GetLastError(),
                location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? ": run as administrator, or use user" : "");
        free(pem);
        return 1;
    }
    int count = for_each_certificate(pem, store, adding ? add_certificate : remove_certificate);
    CertCloseStore(store, 0);
    free(pem);
    if (count <= 0) {
        fprintf(stderr, "test_trust_root: %s: %s\n", argv[2],
                count == 0 ? "no PEM certificate in the file" : "a certificate could not be decoded or stored");
        return 1;
    }
    printf("test_trust_root: %s %d certificate(s) %s the ROOT store\n", adding ? "added" : "removed", count,
           adding ? "to" : "from");
    return 0;
}
