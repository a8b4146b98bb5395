-- One histogram summary per dataset checksum.
--
-- Writers that summarised the same content at the same moment could each store a summary row.
-- Every row of one checksum holds the summary of the same content, and readers take the oldest:
-- the later copies go, then the unique key keeps it that way.
DELETE FROM chartsubmission
WHERE hash IS NOT NULL
  AND id NOT IN (SELECT MIN(id) FROM chartsubmission WHERE hash IS NOT NULL GROUP BY hash);

CREATE UNIQUE INDEX IF NOT EXISTS uq_chartsubmission_hash ON chartsubmission (hash);
