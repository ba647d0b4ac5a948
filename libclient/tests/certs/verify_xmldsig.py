#!/usr/bin/env python3
"""An independent check of an enveloped XML signature: lxml canonicalises, cryptography verifies.

usage: verify_xmldsig.py SIGNED.xml CA.pem [ID]

Checks the Signature whose Reference is "" (or "#ID"): the reference's digest over the document (or the
element with that Id) without the signature, the signature over the canonical SignedInfo with the key of
the certificate in X509Data, and that certificate's signature by the CA. Prints OK and exits 0, or prints
the reason and exits 1.
"""
import base64
import copy
import hashlib
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from lxml import etree

DS = "http://www.w3.org/2000/09/xmldsig#"
NS = {"ds": DS}
C14N = {
    "http://www.w3.org/2001/10/xml-exc-c14n#": (True, False),
    "http://www.w3.org/2001/10/xml-exc-c14n#WithComments": (True, True),
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315": (False, False),
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments": (False, True),
}
DIGESTS = {
    "http://www.w3.org/2000/09/xmldsig#sha1": hashlib.sha1,
    "http://www.w3.org/2001/04/xmlenc#sha256": hashlib.sha256,
    "http://www.w3.org/2001/04/xmldsig-more#md5": hashlib.md5,
}
SIGNATURES = {
    "http://www.w3.org/2000/09/xmldsig#rsa-sha1": hashes.SHA1(),
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256": hashes.SHA256(),
    "http://www.w3.org/2001/04/xmldsig-more#rsa-md5": hashes.MD5(),
}
ENVELOPED = "http://www.w3.org/2000/09/xmldsig#enveloped-signature"


def fail(reason):
    print(reason)
    sys.exit(1)


def canonical(node, algorithm, comments=None):
    if algorithm not in C14N:
        fail("unknown canonicalization " + algorithm)
    exclusive, with_comments = C14N[algorithm]
    return etree.tostring(node, method="c14n", exclusive=exclusive,
                          with_comments=with_comments if comments is None else comments)


def element_with_id(root, value):
    found = [e for e in root.iter() if any(e.get(a) == value for a in ("Id", "ID", "id"))]
    if len(found) != 1:
        fail("no single element with id " + value)
    return found[0]


def main():
    path, ca_path = sys.argv[1], sys.argv[2]
    uri = "#" + sys.argv[3] if len(sys.argv) > 3 else ""
    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    tree = etree.parse(path, parser)
    signatures = [s for s in tree.getroot().iter("{%s}Signature" % DS)
                  if s.find("ds:SignedInfo/ds:Reference[@URI='%s']" % uri, NS) is not None]
    if len(signatures) != 1:
        fail("no signature over " + repr(uri))
    signature = signatures[0]
    info = signature.find("ds:SignedInfo", NS)
    reference = info.find("ds:Reference[@URI='%s']" % uri, NS)

    # The reference: the signed content, without the signature, canonicalised by its transforms.
    index = list(tree.getroot().iter()).index(signature)
    root_copy = copy.deepcopy(tree.getroot())
    signature_copy = list(root_copy.iter())[index]
    transforms = [t.get("Algorithm") for t in reference.findall("ds:Transforms/ds:Transform", NS)]
    if ENVELOPED in transforms:
        signature_copy.getparent().remove(signature_copy)
    target = etree.ElementTree(root_copy) if uri == "" else element_with_id(root_copy, uri[1:])
    c14n = [t for t in transforms if t != ENVELOPED]
    data = canonical(target, c14n[-1] if c14n else "http://www.w3.org/TR/2001/REC-xml-c14n-20010315",
                     comments=False if uri == "" else None)
    digest = DIGESTS[reference.find("ds:DigestMethod", NS).get("Algorithm")](data).digest()
    if base64.b64encode(digest).decode() != "".join(reference.findtext("ds:DigestValue", "", NS).split()):
        fail("reference digest does not match")

    # The signature over SignedInfo, with the key of the certificate it carries.
    cert_b64 = "".join(signature.findtext("ds:KeyInfo/ds:X509Data/ds:X509Certificate", "", NS).split())
    cert = x509.load_der_x509_certificate(base64.b64decode(cert_b64))
    signed_info = canonical(info, info.find("ds:CanonicalizationMethod", NS).get("Algorithm"))
    value = base64.b64decode("".join(signature.findtext("ds:SignatureValue", "", NS).split()))
    method = SIGNATURES[info.find("ds:SignatureMethod", NS).get("Algorithm")]
    key = cert.public_key()
    if not isinstance(key, rsa.RSAPublicKey):
        fail("not an RSA signer")
    try:
        key.verify(value, signed_info, padding.PKCS1v15(), method)
    except Exception:
        fail("signature does not hold")

    # The signer's certificate was issued by the CA.
    with open(ca_path, "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    ca_key = ca.public_key()
    try:
        if isinstance(ca_key, ec.EllipticCurvePublicKey):
            ca_key.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
        else:
            ca_key.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                          cert.signature_hash_algorithm)
    except Exception:
        fail("certificate not issued by the CA")
    print("OK")


if __name__ == "__main__":
    main()
