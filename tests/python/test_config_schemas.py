"""The configuration JSON Schemas, checked by an independent validator.

The documents in tests/fixtures/schemas are byte-equal to what the engine
generates (the C++ suite checks that); here they must be valid draft-07
schemas that accept every file of the fixture projects and refuse the
broken files next to them.
"""

import json
import pathlib

import jsonschema
import pytest
import yaml

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
SCHEMAS = FIXTURES / "schemas"
PROJECTS = FIXTURES / "projects"
KINDS = ["project", "agent", "pipeline", "tool"]


class _Loader(yaml.SafeLoader):
    """A safe loader that reads local tags (`!custom {...}`) as their value."""


def _untagged(loader, _suffix, node):
    if isinstance(node, yaml.MappingNode):
        return loader.construct_mapping(node, deep=True)
    if isinstance(node, yaml.SequenceNode):
        return loader.construct_sequence(node, deep=True)
    return loader.construct_scalar(node)


_Loader.add_multi_constructor("!", _untagged)


def _validator(kind):
    schema = json.loads((SCHEMAS / f"{kind}.json").read_text(encoding="utf-8"))
    return jsonschema.Draft7Validator(schema)


def _files_of(kind):
    if kind == "project":
        return sorted(PROJECTS.glob("*/project.yml"))
    return sorted(PROJECTS.glob(f"*/{kind}s/*.yml"))


@pytest.mark.parametrize("kind", KINDS)
def test_document_is_valid_draft07(kind):
    schema = json.loads((SCHEMAS / f"{kind}.json").read_text(encoding="utf-8"))
    jsonschema.Draft7Validator.check_schema(schema)
    assert schema["$schema"] == "http://json-schema.org/draft-07/schema#"


@pytest.mark.parametrize("kind", KINDS)
def test_fixture_files_are_accepted(kind):
    files = _files_of(kind)
    assert files, f"no fixture files of kind {kind}"
    validator = _validator(kind)
    for path in files:
        document = yaml.load(path.read_text(encoding="utf-8"), Loader=_Loader)
        errors = [e.message for e in validator.iter_errors(document)]
        assert errors == [], f"{path.relative_to(FIXTURES)}: {errors}"


@pytest.mark.parametrize(
    "name, kind, keyword",
    [
        ("agent_wrong_type.yml", "agent", "type"),
        ("pipeline_wrong_type.yml", "pipeline", "type"),
        ("tool_unknown_method.yml", "tool", "oneOf"),
    ],
)
def test_broken_files_are_refused(name, kind, keyword):
    document = yaml.load((SCHEMAS / "invalid" / name).read_text(encoding="utf-8"), Loader=_Loader)
    errors = list(_validator(kind).iter_errors(document))
    assert [e.validator for e in errors] == [keyword]


def test_unknown_method_is_refused_by_its_enum():
    document = yaml.load((SCHEMAS / "invalid" / "tool_unknown_method.yml").read_text(encoding="utf-8"),
                         Loader=_Loader)
    (error,) = _validator("tool").iter_errors(document)
    causes = [(c.validator, c.instance) for c in error.context]
    assert ("enum", "FETCH") in causes
