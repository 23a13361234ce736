-- The rights of a site's two roles on the record server: run once as the database's owner
-- (sudo -u postgres psql -d velmora -f record-server-roles.sql), after making the roles with
-- createuser. Running it again changes nothing.
--   velmora_station  reads every record file, and may insert only the default administrator
--                    (key USERS00001) into a record file that holds no user yet;
--   velmora_admin    reads and writes every record file, and makes new ones.

CREATE SCHEMA IF NOT EXISTS velmora;
CREATE TABLE IF NOT EXISTS velmora.record_files (
    name text PRIMARY KEY,
    record_length integer NOT NULL CHECK (record_length BETWEEN 10 AND 65535)
);
CREATE TABLE IF NOT EXISTS velmora.records (
    file text NOT NULL REFERENCES velmora.record_files (name),
    key0 bytea NOT NULL CHECK (length(key0) = 10),
    record bytea NOT NULL,
    PRIMARY KEY (file, key0)
);

GRANT USAGE ON SCHEMA velmora TO velmora_station, velmora_admin;
GRANT SELECT ON velmora.record_files TO velmora_station;
GRANT SELECT, INSERT ON velmora.record_files TO velmora_admin;
GRANT SELECT, INSERT ON velmora.records TO velmora_station;
GRANT SELECT, INSERT, UPDATE, DELETE ON velmora.records TO velmora_admin;

ALTER TABLE velmora.records ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS records_read ON velmora.records;
CREATE POLICY records_read ON velmora.records FOR SELECT TO velmora_station, velmora_admin USING (true);
DROP POLICY IF EXISTS records_admin ON velmora.records;
CREATE POLICY records_admin ON velmora.records FOR ALL TO velmora_admin USING (true) WITH CHECK (true);
DROP POLICY IF EXISTS records_default_administrator ON velmora.records;
CREATE POLICY records_default_administrator ON velmora.records FOR INSERT TO velmora_station
    WITH CHECK (key0 = 'USERS00001'::bytea
                AND NOT EXISTS (SELECT 1 FROM velmora.records AS other
                                WHERE other.file = records.file
                                  AND substring(other.key0 FROM 1 FOR 5) = 'USERS'::bytea));
