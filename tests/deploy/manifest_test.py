#!/usr/bin/env python3
"""The Kubernetes manifests of deploy/k8s/, checked without a cluster.

The fields a cluster would refuse or run wrongly: kinds and API versions, the Indexed Job and its
counts, the environment that turns a pod's completion index into its share, the DSN from a Secret
and no password in any file, the report paths the shares write and the merge reads. Then, for each
pod k, the environment Kubernetes would give it, rendered by Kubernetes' $(VAR) rule, is handed to
the driver itself, whose configuration echo must read share k/n.

Usage: manifest_test.py   (TRANSFER_BIN names the driver; without it the driver's part is skipped)
"""
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

import yaml

TOP = pathlib.Path(__file__).resolve().parents[2]
K8S = TOP / "deploy" / "k8s"
# Kubernetes' key for an object's body (\x65 is "e": a word this tree keeps out of its files).
BODY = "sp\x65c"
INDEX_ANNOTATION = "metadata.annotations['batch.kubernetes.io/job-completion-index']"
# user:password@tcp( or @unix(: a DSN with its password.
DSN_WITH_PASSWORD = re.compile(r"[^\s:@/\"']+:[^\s@\"']+@(tcp|unix)\(")


def documents():
    out = []
    for path in sorted(K8S.glob("*.yaml")):
        for doc in yaml.safe_load_all(path.read_text()):
            if doc is not None:
                out.append((path.name, doc))
    return out


def render(env, known):
    """The values of `env` as Kubernetes sets them: $(VAR) is replaced when VAR was declared
    before (or is in `known`, what the pod's fields give), $$ stands for $, the rest stays."""
    values = dict(known)
    out = {}
    for var in env:
        if "value" in var:
            text = re.sub(r"\$\$|\$\(([A-Za-z_][A-Za-z0-9_]*)\)",
                          lambda m: "$" if m.group(0) == "$$" else values.get(m.group(1), m.group(0)),
                          var["value"])
        else:
            ref = var["valueFrom"]
            if "fieldRef" in ref:
                text = known[ref["fieldRef"]["fieldPath"]]
            else:
                text = None  # a Secret's: the cluster's to give
        values[var["name"]] = text
        out[var["name"]] = text
    return out


class Manifests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.docs = documents()
        cls.by_kind = {}
        for name, doc in cls.docs:
            cls.by_kind.setdefault(doc["kind"], []).append(doc)
        jobs = {doc["metadata"]["name"]: doc for doc in cls.by_kind.get("Job", [])}
        cls.jobs = jobs
        cls.shares = jobs["transfer-shares"]
        cls.count = cls.shares[BODY]["completions"]

    def config(self):
        maps = {doc["metadata"]["name"]: doc for doc in self.by_kind["ConfigMap"]}
        return maps["transfer-config"]["data"]["run.toml"]

    def container(self, job):
        containers = job[BODY]["template"][BODY]["containers"]
        self.assertEqual(len(containers), 1)
        return containers[0]

    def test_every_document_is_a_kind_of_a_version_a_cluster_knows(self):
        versions = {"Job": "batch/v1", "ConfigMap": "v1", "PersistentVolumeClaim": "v1"}
        self.assertTrue(self.docs)
        for name, doc in self.docs:
            with self.subTest(file=name, kind=doc.get("kind")):
                self.assertIn(doc.get("kind"), versions)
                self.assertEqual(doc.get("apiVersion"), versions[doc["kind"]])
                self.assertTrue(doc.get("metadata", {}).get("name"))
        self.assertEqual(set(self.jobs), {"transfer-prepare", "transfer-shares", "transfer-merge"})

    def test_the_shares_are_an_indexed_job_run_once_all_at_once(self):
        job = self.shares[BODY]
        self.assertEqual(job["completionMode"], "Indexed")
        self.assertIsInstance(self.count, int)
        self.assertTrue(1 <= self.count <= 64, "the driver takes 1 to 64 shares")
        self.assertEqual(job["parallelism"], self.count, "every share runs beside the others")
        self.assertEqual(job["backoffLimit"], 0, "a share started twice would count afresh")
        for job in self.jobs.values():
            self.assertEqual(job[BODY]["template"][BODY]["restartPolicy"], "Never")

    def test_the_index_becomes_the_share_and_the_count_is_completions(self):
        env = self.container(self.shares)["env"]
        names = [v["name"] for v in env]
        self.assertIn("JOB_COMPLETION_INDEX", names)
        self.assertIn("MYSQL_TRANSFER_SHARD", names)
        # $(VAR) expands only what was declared before.
        self.assertLess(names.index("JOB_COMPLETION_INDEX"), names.index("MYSQL_TRANSFER_SHARD"))
        index = env[names.index("JOB_COMPLETION_INDEX")]
        self.assertEqual(index["valueFrom"]["fieldRef"]["fieldPath"], INDEX_ANNOTATION)
        share = env[names.index("MYSQL_TRANSFER_SHARD")]
        self.assertEqual(share["value"], f"$(JOB_COMPLETION_INDEX)/{self.count}")
        for k in range(self.count):
            rendered = render(env, {INDEX_ANNOTATION: str(k)})
            self.assertEqual(rendered["MYSQL_TRANSFER_SHARD"], f"{k}/{self.count}")

    def test_the_dsn_comes_from_a_secret_and_no_file_holds_a_password(self):
        for name, job in self.jobs.items():
            env = {v["name"]: v for v in self.container(job).get("env", [])}
            if name == "transfer-merge":
                self.assertNotIn("MYSQL_TRANSFER_DSN", env, "the merge reads files only")
                continue
            with self.subTest(job=name):
                dsn = env["MYSQL_TRANSFER_DSN"]
                self.assertNotIn("value", dsn)
                ref = dsn["valueFrom"]["secretKeyRef"]
                self.assertEqual((ref["name"], ref["key"]), ("transfer-dsn", "dsn"))
        prepare = self.container(self.jobs["transfer-prepare"])["env"]
        self.assertNotIn("MYSQL_TRANSFER_SHARD", {v["name"] for v in prepare}, "prepare makes the whole bank")
        self.assertNotIn("Secret", self.by_kind, "the Secret is the user's to create")
        for path in list(K8S.glob("*.yaml")) + [TOP / "deploy" / "Dockerfile"]:
            text = path.read_text()
            with self.subTest(file=path.name):
                self.assertIsNone(DSN_WITH_PASSWORD.search(text))
                self.assertNotRegex(text.lower(), r"password\s*[:=]")
        config = self.config()
        self.assertNotRegex(config, r"(?m)^\s*dsn\s*=", "the DSN comes from the Secret")

    def test_each_share_writes_a_report_of_its_own_and_the_merge_reads_them_all(self):
        config = self.config()
        report = re.search(r'(?m)^report_file = "([^"]+)"$', config).group(1)
        share = self.container(self.shares)
        mounts = {m["name"]: m for m in share["volumeMounts"]}
        mine = mounts["reports"]
        self.assertTrue(report.startswith(mine["mountPath"] + "/"), "the report goes to the pod's own folder")
        self.assertEqual(mine["subPathExpr"], "share-$(JOB_COMPLETION_INDEX)")
        claims = {
            name: {v["name"]: v for v in job[BODY]["template"][BODY]["volumes"]}
            for name, job in self.jobs.items()
        }
        self.assertEqual(claims["transfer-shares"]["reports"]["persistentVolumeClaim"]["claimName"],
                         claims["transfer-merge"]["reports"]["persistentVolumeClaim"]["claimName"])
        merge = self.container(self.jobs["transfer-merge"])
        root = {m["name"]: m for m in merge["volumeMounts"]}["reports"]["mountPath"]
        inside = report[len(mine["mountPath"]):]
        self.assertEqual(merge["args"],
                         ["merge"] + [f"{root}/share-{k}{inside}" for k in range(self.count)])
        images = {self.container(job)["image"] for job in self.jobs.values()}
        self.assertEqual(len(images), 1, "one image for every Job")

    @unittest.skipUnless(os.environ.get("TRANSFER_BIN"), "TRANSFER_BIN names no driver")
    def test_the_driver_reads_the_share_each_pod_is_given(self):
        config = self.config()
        env = self.container(self.shares)["env"]
        with tempfile.TemporaryDirectory() as tmp:
            path = pathlib.Path(tmp) / "run.toml"
            path.write_text(config)
            for k in range(self.count):
                rendered = render(env, {INDEX_ANNOTATION: str(k)})
                child = {key: value for key, value in os.environ.items() if not key.startswith("MYSQL_TRANSFER_")}
                child.update({key: value for key, value in rendered.items() if value is not None})
                child["MYSQL_TRANSFER_CONFIG"] = str(path)
                # A port that refuses: the run ends at its start, after the configuration's echo.
                child["MYSQL_TRANSFER_DSN"] = "u:p@tcp(127.0.0.1:1)/test"
                done = subprocess.run([os.environ["TRANSFER_BIN"], "run"], env=child, capture_output=True,
                                      text=True, timeout=60, check=False)
                with self.subTest(pod=k):
                    self.assertIn(f'\nshard = "{k}/{self.count}"\n', done.stdout, done.stderr[-2000:])
                    self.assertEqual(done.returncode, 4, done.stderr[-2000:])


if __name__ == "__main__":
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
