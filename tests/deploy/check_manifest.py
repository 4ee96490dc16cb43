#!/usr/bin/env python3
"""The members' Job manifest: valid YAML, and the fields an Indexed Job of
the headless members needs, agreeing with each other and with the entry."""
import sys

import yaml


def fail(why):
    print("members-job.yaml:", why)
    sys.exit(1)


def env_of(container):
    return {e["name"]: e.get("value") for e in container.get("env", [])}


def main(root):
    with open(root + "/deploy/members-job.yaml", encoding="utf-8") as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    if len(docs) != 2:
        fail("two Jobs expected, the members' and the merge, found %d" % len(docs))
    members, merge = docs
    for job in docs:
        if job.get("apiVersion") != "batch/v1" or job.get("kind") != "Job":
            fail("every document is a batch/v1 Job")
        if job["spec"]["template"]["spec"].get("restartPolicy") not in ("Never", "OnFailure"):
            fail("a Job's pods restart Never or OnFailure")
    spec = members["spec"]
    if spec.get("completionMode") != "Indexed":
        fail("the members' Job is Indexed, so that each pod has its JOB_COMPLETION_INDEX")
    pod = spec["template"]["spec"]
    container = pod["containers"][0]
    env = env_of(container)
    if str(spec.get("completions")) != env.get("LYN_SLICES"):
        fail("LYN_SLICES must equal completions: each index is one slice")
    if int(spec.get("parallelism", 1)) > int(spec["completions"]):
        fail("parallelism above completions")
    if not container.get("command") or not container["command"][0].endswith("member-entry.sh"):
        fail("the members' pods run deploy/member-entry.sh")
    for name in ("LYN_PLAN", "LYN_REPORTS"):
        if not env.get(name):
            fail(name + " is set")
    for job in docs:
        tpl = job["spec"]["template"]["spec"]
        volumes = {v["name"] for v in tpl.get("volumes", [])}
        for c in tpl["containers"]:
            for m in c.get("volumeMounts", []):
                if m["name"] not in volumes:
                    fail("mount %s has no volume" % m["name"])
    mounts = {m["mountPath"] for m in container["volumeMounts"]}
    if env["LYN_REPORTS"] not in mounts or not any(env["LYN_PLAN"].startswith(p + "/") for p in mounts):
        fail("the plan and the reports are on mounted volumes")
    claim = lambda tpl: {v["persistentVolumeClaim"]["claimName"] for v in tpl["volumes"]
                         if "persistentVolumeClaim" in v}
    if not claim(pod) & claim(merge["spec"]["template"]["spec"]):
        fail("the merge reads the volume the members write")
    if "--merge" not in merge["spec"]["template"]["spec"]["containers"][0]["command"]:
        fail("the second Job merges the reports")
    print("members-job.yaml: an Indexed Job of %s pods and its merge" % spec["completions"])


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
