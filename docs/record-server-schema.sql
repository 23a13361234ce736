-- The record engine's tables on a PostgreSQL server: every record file of a database lives in
-- these two tables of the schema velmora. The engine makes them from this very file when it makes
-- the first record file of a database (tools-user-db create --server or to-server), and
-- record-server-roles.sql includes it. Running it again changes nothing.

CREATE SCHEMA IF NOT EXISTS velmora;
CREATE TABLE IF NOT EXISTS velmora.record_files (
    name text PRIMARY KEY,                       -- the link's file name, FVEL000.bt6
    record_length integer NOT NULL CHECK (record_length BETWEEN 10 AND 65535)
);
CREATE TABLE IF NOT EXISTS velmora.records (
    file text NOT NULL REFERENCES velmora.record_files (name),
    key0 bytea NOT NULL CHECK (length(key0) = 10),   -- bytes 0 to 9 of record
    record bytea NOT NULL,                           -- the record's bytes, as in a file
    PRIMARY KEY (file, key0)
);
