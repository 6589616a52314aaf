#!/usr/bin/env python3
"""Checks the Kubernetes example: contrib/kubernetes/check.py

echoprobe.yaml must be what deployments.sh writes for the addresses it names, parse as YAML,
and hold, for every Deployment, the settings the probe needs and nothing more: one address
with JSON output, every capability dropped but NET_RAW, no privilege escalation, a read-only
root, the runtime's seccomp profile, user 0, a shared PID namespace and memory requests
above the probe's peak resident memory, in a namespace of the file whose Pod Security level
admits them. exporter.yaml must mount its ConfigMap of targets where the exporter reads them,
give it the same privilege, and carry scrape annotations naming the port it listens on.
mesh.yaml must run the exporter on every node with the same privilege, its one target the
name of a headless Service whose pods are the DaemonSet's (dns:SERVICE.NAMESPACE.svc.
cluster.local), not-ready pods published, scrape annotations on the pods alone, the
exporter's image, and its namespace declared as echoprobe.yaml declares it.
Prints each fault and exits 1 when there is any."""

import json
import pathlib
import subprocess
import sys

import yaml

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE / "echoprobe.yaml"
EXPORTER = HERE / "exporter.yaml"
MESH = HERE / "mesh.yaml"
SCRAPE = ("prometheus.io/scrape", "prometheus.io/port", "prometheus.io/path")
# The probe's peak resident memory (bench/RESULTS.md), which a request must exceed.
PEAK_RESIDENT_BYTES = 1.9 * 2**20
UNITS = {"Ki": 2**10, "Mi": 2**20, "Gi": 2**30, "k": 10**3, "M": 10**6, "G": 10**9}


def quantity_bytes(text):
    """The byte count of a Kubernetes memory quantity such as 4Mi."""
    text = str(text)
    for suffix, factor in UNITS.items():
        if text.endswith(suffix):
            return float(text[: -len(suffix)]) * factor
    return float(text)


def path(document, *keys):
    """The value under `keys`, or None where any of them is missing."""
    for key in keys:
        if isinstance(key, int):
            document = document[key] if isinstance(document, list) and len(document) > key else None
        else:
            document = document.get(key) if isinstance(document, dict) else None
        if document is None:
            return None
    return document


def deployment_faults(deployment):
    """The faults of one Deployment, each a line naming it."""
    name = path(deployment, "metadata", "name")
    pod = path(deployment, "spec", "template", "spec") or {}
    containers = pod.get("containers") or []
    faults = []

    def expect(what, actual, wanted):
        if actual != wanted:
            faults.append(f"{name}: {what} is {actual!r}, not {wanted!r}")

    expect("the number of containers", len(containers), 1)
    expect("spec.replicas", path(deployment, "spec", "replicas"), 1)
    expect("shareProcessNamespace", pod.get("shareProcessNamespace"), True)
    expect("runAsUser", path(pod, "securityContext", "runAsUser"), 0)
    expect("seccompProfile", path(pod, "securityContext", "seccompProfile", "type"),
           "RuntimeDefault")
    selector = path(deployment, "spec", "selector", "matchLabels") or {}
    labels = path(deployment, "spec", "template", "metadata", "labels") or {}
    if not selector or any(labels.get(key) != value for key, value in selector.items()):
        faults.append(f"{name}: the selector {selector!r} does not match the pod's labels")
    for container in containers:
        context = container.get("securityContext") or {}
        args = container.get("args") or []
        target = path(deployment, "spec", "template", "metadata", "annotations",
                      "echoprobe/target")
        expect("args", args, ["-d", target, "-o", "json"])
        expect("capabilities.drop", path(context, "capabilities", "drop"), ["ALL"])
        expect("capabilities.add", path(context, "capabilities", "add"), ["NET_RAW"])
        expect("allowPrivilegeEscalation", context.get("allowPrivilegeEscalation"), False)
        expect("readOnlyRootFilesystem", context.get("readOnlyRootFilesystem"), True)
        expect("privileged", context.get("privileged"), False)
        if not container.get("image"):
            faults.append(f"{name}: the container names no image")
        request = path(container, "resources", "requests", "memory")
        limit = path(container, "resources", "limits", "memory")
        if request is None or quantity_bytes(request) <= PEAK_RESIDENT_BYTES:
            faults.append(f"{name}: the memory request {request!r} is not above the peak RSS")
        elif limit is None or quantity_bytes(limit) < quantity_bytes(request):
            faults.append(f"{name}: the memory limit {limit!r} is below the request")
    return faults


def exporter_faults(documents):
    """The faults of the exporter's example: its targets in a ConfigMap that the pod mounts
    where --targets-file reads, the probe's privilege and no more, and scrape annotations on
    the pod and the Service that name the port it listens on."""
    by_kind = {}
    for document in documents:
        by_kind.setdefault(document.get("kind"), []).append(document)
    faults = []
    if sorted(by_kind) != ["ConfigMap", "Deployment", "Service"] or any(len(v) != 1 for v in by_kind.values()):
        return [f"want one ConfigMap, Deployment and Service, not {sorted(by_kind)}"]
    config_map, deployment, service = by_kind["ConfigMap"][0], by_kind["Deployment"][0], by_kind["Service"][0]
    pod = path(deployment, "spec", "template", "spec") or {}
    container = path(pod, "containers", 0) or {}
    args = container.get("args") or []

    def argument(flag):
        return args[args.index(flag) + 1] if flag in args[:-1] else None

    def expect(what, actual, wanted):
        if actual != wanted:
            faults.append(f"{what} is {actual!r}, not {wanted!r}")

    port = path(container, "ports", 0, "containerPort")
    expect("--listen", argument("--listen"), f":{port}")
    targets = argument("--targets-file") or ""
    mount = path(container, "volumeMounts", 0) or {}
    volume = path(pod, "volumes", 0) or {}
    expect("the mount of the targets file", mount.get("mountPath"), targets.rsplit("/", 1)[0])
    expect("the volume mounted", mount.get("name"), volume.get("name"))
    expect("the ConfigMap mounted", path(volume, "configMap", "name"), path(config_map, "metadata", "name"))
    key = targets.rsplit("/", 1)[-1]
    if not str(path(config_map, "data", key) or "").strip():
        faults.append(f"the ConfigMap holds no targets under {key!r}")
    faults += exporter_privilege_faults(pod, container)
    for what, annotations in (("the pod", path(deployment, "spec", "template", "metadata", "annotations")),
                              ("the Service", path(service, "metadata", "annotations"))):
        faults += scrape_faults(what, annotations, port)
    labels = path(deployment, "spec", "template", "metadata", "labels") or {}
    selector = path(service, "spec", "selector") or {}
    if not selector or any(labels.get(k) != v for k, v in selector.items()):
        faults.append(f"the Service's selector {selector!r} does not match the pod's labels")
    expect("the Service's port", path(service, "spec", "ports", 0, "port"), port)
    expect("the Service's targetPort", path(service, "spec", "ports", 0, "targetPort"),
           path(container, "ports", 0, "name"))
    return [f"{EXPORTER}: {fault}" for fault in faults]


def exporter_privilege_faults(pod, container):
    """The faults of an exporter's pod against the probe's privilege: NET_RAW alone, no way to
    gain more, a read-only root and the runtime's seccomp profile."""
    context = container.get("securityContext") or {}
    wanted = (("capabilities.drop", path(context, "capabilities", "drop"), ["ALL"]),
              ("capabilities.add", path(context, "capabilities", "add"), ["NET_RAW"]),
              ("allowPrivilegeEscalation", context.get("allowPrivilegeEscalation"), False),
              ("readOnlyRootFilesystem", context.get("readOnlyRootFilesystem"), True),
              ("seccompProfile", path(pod, "securityContext", "seccompProfile", "type"), "RuntimeDefault"))
    return [f"{what} is {actual!r}, not {value!r}" for what, actual, value in wanted if actual != value]


def scrape_faults(what, annotations, port):
    """The faults of the scrape annotations on `what` for an exporter listening on `port`."""
    annotations = annotations or {}
    wanted = dict(zip(SCRAPE, ("true", str(port), "/metrics")))
    return [f"{key} on {what} is {annotations.get(key)!r}, not {value!r}"
            for key, value in wanted.items() if annotations.get(key) != value]


def positional(args):
    """The exporter's arguments that are neither an option nor an option's value: its targets.
    Every option of the exporter but --help takes a value."""
    targets, value_next = [], False
    for argument in args:
        if value_next:
            value_next = False
        elif argument.startswith("-"):
            value_next = "=" not in argument and argument not in ("-h", "--help")
        else:
            targets.append(argument)
    return targets


def mesh_faults(documents):
    """The faults of the mesh example: a DaemonSet of exporters whose one target is every
    address of a headless Service that selects the DaemonSet's own pods."""
    by_kind = {}
    for document in documents:
        by_kind.setdefault(document.get("kind"), []).append(document)
    if sorted(by_kind) != ["DaemonSet", "Namespace", "Service"] or any(len(v) != 1 for v in by_kind.values()):
        return [f"want one Namespace, DaemonSet and Service, not {sorted(by_kind)}"]
    namespace, daemon_set, service = by_kind["Namespace"][0], by_kind["DaemonSet"][0], by_kind["Service"][0]
    pod = path(daemon_set, "spec", "template", "spec") or {}
    containers = pod.get("containers") or []
    container = containers[0] if containers else {}
    args = container.get("args") or []
    faults = []

    def expect(what, actual, wanted):
        if actual != wanted:
            faults.append(f"{what} is {actual!r}, not {wanted!r}")

    name = path(namespace, "metadata", "name")
    expect("the Pod Security level", path(namespace, "metadata", "labels", "pod-security.kubernetes.io/enforce"),
           "privileged")
    for document in (daemon_set, service):
        expect(f"the namespace of the {document['kind']}", path(document, "metadata", "namespace"), name)
    expect("the number of containers", len(containers), 1)
    expect("the apiVersion of the DaemonSet", daemon_set.get("apiVersion"), "apps/v1")
    port = path(container, "ports", 0, "containerPort")
    expect("--listen", args[args.index("--listen") + 1] if "--listen" in args[:-1] else None, f":{port}")
    service_name = f"{path(service, 'metadata', 'name')}.{name}.svc.cluster.local"
    expect("the exporter's targets", positional(args), [f"dns:{service_name}"])
    expect("the Service's clusterIP", path(service, "spec", "clusterIP"), "None")
    expect("publishNotReadyAddresses", path(service, "spec", "publishNotReadyAddresses"), True)
    labels = path(daemon_set, "spec", "template", "metadata", "labels") or {}
    for what, selector in (("the DaemonSet's selector", path(daemon_set, "spec", "selector", "matchLabels")),
                           ("the Service's selector", path(service, "spec", "selector"))):
        if not selector or any(labels.get(k) != v for k, v in selector.items()):
            faults.append(f"{what} {selector!r} does not match the pod's labels")
    faults += exporter_privilege_faults(pod, container)
    expect("runAsUser", path(pod, "securityContext", "runAsUser"), 0)
    faults += scrape_faults("the pod", path(daemon_set, "spec", "template", "metadata", "annotations"), port)
    annotated = sorted(set(SCRAPE) & set(path(service, "metadata", "annotations") or {}))
    if annotated:
        faults.append(f"the Service carries {annotated}: every pod would be scraped twice")
    if not container.get("image"):
        faults.append("the container names no image")
    return [f"{MESH}: {fault}" for fault in faults]


def yaml_faults(file, check):
    """The faults `check` finds in the documents of `file`, or the YAML error."""
    try:
        return check([d for d in yaml.safe_load_all(file.read_text()) if d is not None])
    except yaml.YAMLError as error:
        return [f"{file}: not YAML: {error}"]


def agreement_faults():
    """The faults of the files against each other: the mesh runs the exporter's image, and
    every file that declares the namespace declares it alike (applied one after another, the
    last would win). A file that is not YAML is reported on its own."""
    documents = {}
    try:
        for file in (EXAMPLE, EXPORTER, MESH):
            documents[file] = [d for d in yaml.safe_load_all(file.read_text()) if d is not None]
    except yaml.YAMLError:
        return []

    def images(file):
        return {path(d, "spec", "template", "spec", "containers", 0, "image") for d in documents[file]
                if d.get("kind") in ("Deployment", "DaemonSet")}

    faults = []
    if images(MESH) != images(EXPORTER):
        faults.append(f"{MESH}: the image {images(MESH)} is not the exporter's, {images(EXPORTER)}")
    namespaces = {file.name: d for file in documents for d in documents[file] if d.get("kind") == "Namespace"}
    if len({json.dumps(d, sort_keys=True) for d in namespaces.values()}) > 1:
        faults.append(f"{HERE}: the namespace is declared differently in {sorted(namespaces)}")
    return faults


def main():
    faults = yaml_faults(EXPORTER, exporter_faults) + yaml_faults(MESH, mesh_faults)
    faults += agreement_faults()
    for fault in faults:
        print(fault, file=sys.stderr)
    return max(1 if faults else 0, probes_main())


def probes_main():
    text = EXAMPLE.read_text()
    try:
        documents = [document for document in yaml.safe_load_all(text) if document is not None]
    except yaml.YAMLError as error:
        print(f"{EXAMPLE}: not YAML: {error}", file=sys.stderr)
        return 1
    faults = []
    targets = [path(document, "spec", "template", "metadata", "annotations", "echoprobe/target")
               for document in documents if document.get("kind") == "Deployment"]
    regenerated = subprocess.run([HERE / "deployments.sh", *map(str, targets)],
                                 capture_output=True, text=True, check=False)
    if regenerated.returncode != 0 or regenerated.stdout != text:
        faults.append(f"{EXAMPLE.name} differs from deployments.sh's output for {targets}")
    if not documents:
        faults.append(f"{EXAMPLE.name} holds no Deployment")
    namespaces = [document for document in documents if document.get("kind") == "Namespace"]
    names = {path(document, "metadata", "name") for document in namespaces}
    for namespace in namespaces:
        level = path(namespace, "metadata", "labels", "pod-security.kubernetes.io/enforce")
        if level != "privileged":
            faults.append(f"namespace {path(namespace, 'metadata', 'name')}: Pod Security "
                          f"level {level!r}, under which no pod may add NET_RAW")
    for document in documents:
        if document.get("kind") == "Namespace":
            continue
        if path(document, "metadata", "namespace") not in names:
            faults.append(f"{path(document, 'metadata', 'name')}: not in a namespace of the file")
        if document.get("kind") != "Deployment" or document.get("apiVersion") != "apps/v1":
            faults.append(f"a document is not an apps/v1 Deployment: {document.get('kind')!r}")
            continue
        faults.extend(deployment_faults(document))
    for fault in faults:
        print(f"{EXAMPLE}: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
